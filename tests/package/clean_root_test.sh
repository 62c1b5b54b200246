#!/bin/bash
# Builds the Debian package for the release this runs on, checks it with
# lintian and against the files it must hold, then follows the README's
# quick start in a fresh minbase root of the same release (quick_start.sh),
# uses the package there with nothing from this tree (in_root.sh), and
# follows the quick start again in another fresh root whose desktop runs
# PipeWire.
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
desktop_root=$work/root-pipewire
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
remove_root "$desktop_root"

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
    ./usr/bin/talvenor-check ./usr/bin/talvenor-card-latency ./usr/share/talvenor/station.sh \
    ./usr/share/man/man1/pcmscan.1.gz ./usr/share/man/man1/ttsplayer.1.gz \
    ./usr/share/man/man1/talvenor-card-latency.1.gz \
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
rm -rf "$work/files"
mkdir "$work/files"
dpkg-deb --fsys-tarfile "$deb" | tar -C "$work/files" -x ./usr/share/talvenor
diff -r -x station.sh "$src/config" "$work/files/usr/share/talvenor" >"$work/config.diff" ||
  fail "the package's configurations differ from the tree's" "$work/config.diff"

phase "the README's quick start, one file a block"
# Each block of commands follows a line <!-- quick start: NAME -->.
rm -rf "$work/quick-start"
mkdir "$work/quick-start"
awk -v dir="$work/quick-start" '
  /^## / { inside = /^## Quick start/; block = ""; next }
  inside && /^<!-- quick start: [a-z ]+ -->$/ {
    block = $0; sub(/^<!-- quick start: /, "", block); sub(/ -->$/, "", block); gsub(/ /, "-", block); next }
  inside && block != "" && /^    / { print substr($0, 5) >(dir "/" block); next }
  { block = "" }' "$src/README.md"
for block in as-root pulseaudio pipewire check; do
  [ -s "$work/quick-start/$block" ] || fail "the README's quick start has no block \"$block\""
done

phase "a pristine minbase $suite root"
pristine=$(pristine_root "$suite" "$work/debootstrap.log") ||
  fail "debootstrap" "$work/debootstrap.log"

# into_root DIR: a fresh root in DIR with the package and the scripts that
# run there.
into_root() {
  unpack_root "$pristine" "$1"
  mkdir "$1/tmp/talvenor-test"
  cp -r "$deb" "$src"/tests/package/{in_root.sh,quick_start.sh,root_steps.sh,pipewire-desktop.sh} \
    "$src/scripts/sound_server/templates/wireplumber" "$work/quick-start" "$1/tmp/talvenor-test/"
}
package=/tmp/talvenor-test/$(basename "$deb")

phase "unpacking it"
into_root "$root"

phase "in the clean root: the quick start"
# The sound servers and recorders started inside end when the script ends.
run_in_root "$root" /bin/bash /tmp/talvenor-test/quick_start.sh pulseaudio "$package" ||
  fail "the quick start in the clean root; it is kept in $root"

phase "in the clean root: the package"
run_in_root "$root" /bin/bash /tmp/talvenor-test/in_root.sh "$package" ||
  fail "in the clean root; it is kept in $root"
remove_root "$root"

phase "another one, whose desktop runs PipeWire: the quick start"
into_root "$desktop_root"
run_in_root "$desktop_root" /bin/bash /tmp/talvenor-test/quick_start.sh pipewire "$package" ||
  fail "the quick start on PipeWire; its root is kept in $desktop_root"
remove_root "$desktop_root"
phase "passed"
