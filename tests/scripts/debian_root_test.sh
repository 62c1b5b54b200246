#!/bin/bash
# One case of scripts/debian-root.sh, in a cache of the case's own: a root
# that could not be packed whole is not cached; a cached root that cannot be
# unpacked whole fails the unpacking, also where its caller tests it (set -e
# is off there); a root sees the cache read-only, and apt there keeps what
# it downloads in the root.
# Needs root. No network: debootstrap is a stand-in, and the root a small
# one made of this machine's programs.
#   debian_root_test.sh SCRIPTS_DIR CASE SCRATCH_PARENT
set -euo pipefail
scripts=$1
case=$2
work=$(mktemp -d "$3/$case.XXXXXX")
bin=$work/bin
mkdir "$bin"
export TALVENOR_CACHE=$work/cache
cleanup() {
  # shellcheck disable=SC2317  # called by the trap
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
. "$scripts/debian-root.sh"

fail() {
  echo "FAIL ($case): $*" >&2
  exit 1
}

# wrap NAME BODY: a program NAME first on PATH that runs the shell code BODY.
wrap() {
  printf '#!/bin/sh\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}

# A root of this machine's bash, env and touch with their libraries, laid
# out as Debian's merged /usr is, and the mount points run_in_root needs.
small_root() {  # small_root DIR
  local program library
  mkdir -p "$1"/usr/bin "$1"/usr/lib "$1"/usr/lib64 "$1"/proc "$1"/sys "$1"/dev/pts "$1"/dev/shm \
    "$1"/var/cache/apt/archives "$1"/tmp
  for link in bin lib lib64; do ln -s "usr/$link" "$1/$link"; done
  for program in /usr/bin/bash /usr/bin/env /usr/bin/touch; do
    cp "$program" "$1/usr/bin/"
    for library in $(ldd "$program" | grep -o '/[^ ]*'); do
      cp -L --parents "$library" "$1/usr/" 2>/dev/null || cp -L --parents "$library" "$1/"
    done
  done
}

case "$case" in
root-pack-fails)
  # debootstrap makes its root; tar leaves half a tarball and fails.
  wrap debootstrap 'mkdir -p "$3/etc" && echo root >"$3/etc/debian_version"'
  wrap tar 'while [ $# -gt 0 ]; do [ "$1" != -cf ] || { echo half >"$2"; exit 2; }; shift; done; exit 2'
  status=0
  PATH=$bin:$PATH pristine_root bookworm "$work/debootstrap.log" >"$work/out" || status=$?
  [ "$status" -ne 0 ] || fail "pristine_root succeeded: $(cat "$work/out")"
  left=$(find "$TALVENOR_CACHE" -mindepth 1)
  [ -z "$left" ] || fail "a failed root left in the cache: $left" ;;
root-unpack-fails)
  # A cached root cut off in the middle of a file, after its etc/.
  mkdir -p "$work/root/etc" "$work/root/usr"
  head -c 1000000 /dev/urandom >"$work/root/usr/data"
  tar -C "$work/root" -cf "$work/whole.tar" etc usr
  head -c 500000 "$work/whole.tar" >"$work/cut.tar"
  status=0
  unpack_root "$work/cut.tar" "$work/unpacked" 2>"$work/err" || status=$?
  [ "$status" -ne 0 ] || fail "unpacking a cut tarball succeeded" ;;
root-cache-read-only)
  small_root "$work/root"
  mkdir -p "$TALVENOR_CACHE"
  echo pristine >"$TALVENOR_CACHE/bookworm-minbase.tar"
  status=0
  run_in_root "$work/root" /usr/bin/bash -c 'echo poisoned >"$TALVENOR_CACHE/bookworm-minbase.tar"' \
    2>"$work/err" || status=$?
  [ "$status" -ne 0 ] || fail "the root wrote to the cache"
  [ "$(cat "$TALVENOR_CACHE/bookworm-minbase.tar")" = pristine ] || fail "the root changed a cached root"
  run_in_root "$work/root" /usr/bin/touch /var/cache/apt/archives/a.deb || fail "the root cannot write its apt archives"
  [ -e "$work/root/var/cache/apt/archives/a.deb" ] || fail "the root's apt archives are not its own"
  [ "$(ls "$TALVENOR_CACHE")" = bookworm-minbase.tar ] || fail "the root left something in the cache"
  [ -z "$(find "$work/root$TALVENOR_CACHE" -mindepth 1)" ] || fail "the cache's mount point in the root is not empty" ;;
*)
  fail "no such case" ;;
esac
