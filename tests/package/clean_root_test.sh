#!/bin/bash
# Builds the Debian package for the release this runs on, checks it with
# lintian and against the files it must hold, then installs and uses it in a
# fresh minbase root of the same release (in_root.sh) with nothing from this
# tree.
#   clean_root_test.sh SOURCE_DIR WORK_DIR
# The freshly bootstrapped root is kept between runs as a tarball (made again
# once a week) in the cache directory of scripts/debian-root.sh; the root
# itself is unpacked from the tarball afresh on every run. DEBIAN_MIRROR overrides the mirror.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(realpath -m "$2")
. /etc/os-release
suite=$VERSION_CODENAME
root=$work/root
. "$src/scripts/debian-root.sh"

begin=$SECONDS
phase() { printf '[%3d s] %s\n' $((SECONDS - begin)) "$*"; }
fail() {
  echo "FAILED: $1" >&2
  [ -z "${2:-}" ] || { echo "---- $2" >&2; tail -n 40 "$2" >&2; }
  exit 1
}

mkdir -p "$work"
# Mounts happen in a private mount namespace only, so whatever is left in the
# root after an interrupted run is plain files.
remove_root "$root"

phase "building the package"
"$src/scripts/package.sh" "$work/package" >"$work/package.log" 2>&1 ||
  fail "scripts/package.sh" "$work/package.log"
deb=$(tail -n 1 "$work/package.log")

phase "lintian"
lintian --fail-on error,warning --info "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian reports errors or warnings" "$work/lintian.log"

phase "the package's files"
# The programs, their pages, the documentation, the station tools' shared
# part and every sink configuration of the tree: nothing from the tests or
# the benchmarks.
{
  printf '%s\n' ./usr/bin/pcmscan ./usr/bin/ttsplayer ./usr/bin/talvenor-play ./usr/bin/talvenor-offer-sink \
    ./usr/bin/talvenor-check ./usr/share/talvenor/station.sh \
    ./usr/share/man/man1/pcmscan.1.gz ./usr/share/man/man1/ttsplayer.1.gz \
    ./usr/share/man/man1/talvenor-play.1.gz ./usr/share/man/man1/talvenor-offer-sink.1.gz \
    ./usr/share/man/man1/talvenor-check.1.gz \
    ./usr/share/doc/talvenor-audio/README.md.gz ./usr/share/doc/talvenor-audio/changelog.gz \
    ./usr/share/doc/talvenor-audio/copyright
  git -C "$src" ls-files --cached --others --exclude-standard config |
    sed 's|^config/|./usr/share/talvenor/|'
} | sort >"$work/files.expected"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort >"$work/files.actual"
diff -u "$work/files.expected" "$work/files.actual" >"$work/files.diff" ||
  fail "the package holds other files than expected" "$work/files.diff"

phase "the configurations as in the tree"
# The same files on every release, whichever release built the package:
# the station's start (talvenor-offer-sink) decides what the server at hand
# can take.
mkdir "$work/files"
dpkg-deb --fsys-tarfile "$deb" | tar -C "$work/files" -x ./usr/share/talvenor
diff -r -x station.sh "$src/config" "$work/files/usr/share/talvenor" >"$work/config.diff" ||
  fail "the package's configurations differ from the tree's" "$work/config.diff"

phase "a pristine minbase $suite root"
pristine=$(pristine_root "$suite" "$work/debootstrap.log") ||
  fail "debootstrap" "$work/debootstrap.log"

phase "unpacking it"
unpack_root "$pristine" "$root"
mkdir "$root/tmp/talvenor-test"
cp "$deb" "$src/tests/package/in_root.sh" "$root/tmp/talvenor-test/"

phase "in the clean root"
# The sound server and recorder started inside end when the script ends.
run_in_root "$root" /bin/bash /tmp/talvenor-test/in_root.sh \
  "/tmp/talvenor-test/$(basename "$deb")" || fail "in the clean root; it is kept in $root"

remove_root "$root"
phase "passed"
