#!/bin/bash
# Builds the Debian package, checks it with lintian and against the files it
# must hold, then installs and uses it in a fresh Debian 12 minbase root
# (in_root.sh) with nothing from this tree.
#   clean_root_test.sh SOURCE_DIR WORK_DIR
# WORK_DIR keeps, between runs, the freshly bootstrapped root as a tarball
# (made again once a week) and the packages apt downloaded; the root itself is
# unpacked from the tarball afresh on every run. DEBIAN_MIRROR overrides the
# mirror.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(realpath -m "$2")
suite=bookworm
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
pristine=$work/cache/$suite-minbase-$(dpkg --print-architecture).tar
archives=$work/cache/apt-archives
root=$work/root

begin=$SECONDS
phase() { printf '[%3d s] %s\n' $((SECONDS - begin)) "$*"; }
fail() {
  echo "FAILED: $1" >&2
  [ -z "${2:-}" ] || { echo "---- $2" >&2; tail -n 40 "$2" >&2; }
  exit 1
}

mkdir -p "$work/cache" "$archives"
# Mounts happen in a private mount namespace only, so whatever is left in the
# root after an interrupted run is plain files.
rm -rf --one-file-system "$root" "$work/bootstrap"

phase "building the package"
"$src/scripts/package.sh" "$work/package" >"$work/package.log" 2>&1 ||
  fail "scripts/package.sh" "$work/package.log"
deb=$(tail -n 1 "$work/package.log")

phase "lintian"
lintian --fail-on error,warning --info "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian reports errors or warnings" "$work/lintian.log"

phase "the package's files"
# The programs, their pages, the documentation and every sink configuration
# of the tree: nothing from the tests or the benchmarks.
{
  printf '%s\n' ./usr/bin/pcmscan ./usr/bin/ttsplayer \
    ./usr/share/man/man1/pcmscan.1.gz ./usr/share/man/man1/ttsplayer.1.gz \
    ./usr/share/doc/talvenor-audio/README.md.gz ./usr/share/doc/talvenor-audio/changelog.gz \
    ./usr/share/doc/talvenor-audio/copyright
  git -C "$src" ls-files --cached --others --exclude-standard config |
    sed 's|^config/|./usr/share/talvenor/|'
} | sort >"$work/files.expected"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort >"$work/files.actual"
diff -u "$work/files.expected" "$work/files.actual" >"$work/files.diff" ||
  fail "the package holds other files than expected" "$work/files.diff"

if [ ! -f "$pristine" ] || [ -n "$(find "$pristine" -mtime +6)" ]; then
  phase "bootstrapping a minbase $suite root for the cache"
  unshare --mount --propagation private \
    debootstrap --variant=minbase "$suite" "$work/bootstrap" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || fail "debootstrap" "$work/debootstrap.log"
  tar -C "$work/bootstrap" --numeric-owner -cf "$pristine.new" .
  mv "$pristine.new" "$pristine"
  rm -rf --one-file-system "$work/bootstrap"
fi

phase "unpacking a pristine root"
mkdir "$root"
tar -C "$root" --numeric-owner -xf "$pristine"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir "$root/tmp/talvenor-test"
cp "$deb" "$src/tests/package/in_root.sh" "$root/tmp/talvenor-test/"

phase "in the clean root"
# A private mount and process namespace: the mounts vanish with it, and the
# sound server and recorder started inside end when the script ends.
# env -i: nothing of this environment (a PULSE_SERVER, say) reaches inside.
unshare --mount --pid --fork --propagation private /bin/bash -euc '
  root=$1 archives=$2
  mount -t proc proc "$root/proc"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  shift 2
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 /bin/bash "$@"' \
  _ "$root" "$archives" /tmp/talvenor-test/in_root.sh "/tmp/talvenor-test/$(basename "$deb")" ||
  fail "in the clean root; it is kept in $root"

rm -rf --one-file-system "$root"
phase "passed"
