# Sourced by the scripts that work in fresh minimal Debian roots (the
# package's clean-root test, the test pass of another release). Needs root.
#   root_cache                    the cache directory: TALVENOR_CACHE, else
#                                 /var/cache/talvenor (outside any clone, so
#                                 that a fresh clone finds it warm)
#   pristine_root SUITE LOG       prints the path of a tarball of a fresh
#                                 minbase root of SUITE (bookworm, trixie),
#                                 bootstrapping it first when it is missing
#                                 or older than a week (and the cache can be
#                                 written); debootstrap's output goes to LOG
#   unpack_root TARBALL DIR       DIR becomes a copy of the root, with this
#                                 machine's resolver configuration
#   run_in_root DIR COMMAND...
#                                 runs COMMAND as root in DIR with nothing of
#                                 this environment, with /proc, /sys, a
#                                 private /dev/pts and /dev/shm and the cache
#                                 at the same path, read-only
#   remove_root DIR               removes DIR, leaving other file systems be
# Mounts happen in a private mount namespace only and processes run in a pid
# namespace of their own, so nothing is left mounted or running when the
# command ends, however it ends. Each function checks its own commands and
# fails at the first that fails, since callers call them in conditions
# (where set -e is off).
# DEBIAN_MIRROR overrides the mirror.

root_cache() {
  echo "${TALVENOR_CACHE:-/var/cache/talvenor}"
}

# in_private_mounts DIR COMMAND...: COMMAND in new mount and pid namespaces
# where mounts under DIR do not reach this namespace. unshare makes every
# mount private for that, which needs / to be a mount point; in a chroot it
# is not, so there DIR is first made a private mount of its own, which goes
# again when COMMAND ends. The namespaces' first process is killed when
# unshare ends, and unshare when this shell does, so that a killed run takes
# every process of the root with it.
in_private_mounts() {
  local dir=$1 status=0
  shift
  local -a namespaces=(setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child)
  if mountpoint -q /; then
    "${namespaces[@]}" --propagation private "$@" || status=$?
    return "$status"
  fi
  mount --bind "$dir" "$dir" || return 1
  mount --make-private "$dir" || { umount "$dir"; return 1; }
  "${namespaces[@]}" --propagation unchanged "$@" || status=$?
  umount "$dir" || status=1
  return "$status"
}

pristine_root() {  # pristine_root SUITE LOG
  local suite=$1 log=$2 cache tarball architecture bootstrap stale status=0
  cache=$(root_cache)
  architecture=$(dpkg --print-architecture) || return 1
  tarball=$cache/$suite-minbase-$architecture.tar
  stale=$(find "$tarball" -mtime +6 2>/dev/null) || true
  # A root's view of this machine's cache is read-only: it takes the tarball
  # it has.
  if [ -f "$tarball" ] && { [ -z "$stale" ] || [ ! -w "$cache" ]; }; then
    echo "$tarball"
    return 0
  fi
  mkdir -p "$cache" || return 1
  bootstrap=$(mktemp -d "$cache/bootstrap.XXXXXX") || return 1
  # Only a whole tarball takes the cached one's place.
  in_private_mounts "$bootstrap" debootstrap --variant=minbase "$suite" "$bootstrap" \
    "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$log" 2>&1 &&
    tar -C "$bootstrap" --numeric-owner -cf "$tarball.$$" . &&
    mv "$tarball.$$" "$tarball" || status=1
  rm -f "$tarball.$$"
  remove_root "$bootstrap" || status=1
  [ "$status" -eq 0 ] || return 1
  echo "$tarball"
}

unpack_root() {  # unpack_root TARBALL DIR
  # The root's own folder as a system's /: the bootstrap's was mktemp's 0700,
  # which keeps every account but root out.
  mkdir -p "$2" &&
    tar -C "$2" --numeric-owner -xf "$1" &&
    chmod 0755 "$2" &&
    cp /etc/resolv.conf "$2/etc/resolv.conf"
}

run_in_root() {  # run_in_root DIR COMMAND...
  local dir=$1 cache
  shift
  cache=$(root_cache) || return 1
  mkdir -p "$dir$cache" || return 1
  # env -i: nothing of this environment (a PULSE_SERVER, say) reaches inside.
  # The cache is read-only there: what runs as root in the root must change
  # nothing that this machine or a later root takes from it. So apt keeps
  # what it downloads in the root's own archives, which go with the root:
  # apt may take a package file of the right name and size from its
  # archives without checking it, and shared archives also had concurrent
  # roots fail on their lock.
  in_private_mounts "$dir" /bin/bash -euc '
    dir=$1 cache=$2 mirror=$3
    shift 3
    mount -t proc proc "$dir/proc"
    mount -t sysfs -o ro sysfs "$dir/sys"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$dir/dev/pts"
    mount -t tmpfs tmpfs "$dir/dev/shm"
    mount --bind "$cache" "$dir$cache"
    mount -o remount,bind,ro "$dir$cache"
    exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 TALVENOR_CACHE="$cache" ${mirror:+DEBIAN_MIRROR="$mirror"} "$@"' \
    _ "$dir" "$cache" "${DEBIAN_MIRROR:-}" "$@"
}

remove_root() {  # remove_root DIR
  # A chroot's run that was killed leaves DIR mounted on itself.
  while mountpoint -q "$1"; do umount -l "$1" || return 1; done
  rm -rf --one-file-system "$1"
}
