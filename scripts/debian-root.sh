# Sourced by the scripts that work in fresh minimal Debian roots (the
# package's clean-root test, the test pass of another release). Needs root.
#   root_cache                    the cache directory: TALVENOR_CACHE, else
#                                 /var/cache/talvenor (outside any clone, so
#                                 that a fresh clone finds it warm)
#   pristine_root SUITE LOG       prints the path of a tarball of a fresh
#                                 minbase root of SUITE (bookworm, trixie),
#                                 bootstrapping it first when it is missing
#                                 or older than a week; debootstrap's output
#                                 goes to LOG
#   unpack_root TARBALL DIR       DIR becomes a copy of the root, with this
#                                 machine's resolver configuration
#   run_in_root DIR SUITE COMMAND...
#                                 runs COMMAND as root in DIR with nothing of
#                                 this environment, with /proc, /sys, a
#                                 private /dev/pts and /dev/shm, the cache at
#                                 the same path and SUITE's apt archives
#   remove_root DIR               removes DIR, leaving other file systems be
# Mounts happen in a private mount namespace only and processes run in a pid
# namespace of their own, so nothing is left mounted or running when the
# command ends, however it ends.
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
  mount --bind "$dir" "$dir"
  mount --make-private "$dir"
  "${namespaces[@]}" --propagation unchanged "$@" || status=$?
  umount "$dir"
  return "$status"
}

pristine_root() {  # pristine_root SUITE LOG
  local suite=$1 log=$2 cache tarball bootstrap
  cache=$(root_cache)
  tarball=$cache/$suite-minbase-$(dpkg --print-architecture).tar
  if [ ! -f "$tarball" ] || [ -n "$(find "$tarball" -mtime +6)" ]; then
    mkdir -p "$cache"
    bootstrap=$(mktemp -d "$cache/bootstrap.XXXXXX")
    in_private_mounts "$bootstrap" debootstrap --variant=minbase "$suite" "$bootstrap" \
      "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$log" 2>&1 || {
      remove_root "$bootstrap"
      return 1
    }
    tar -C "$bootstrap" --numeric-owner -cf "$tarball.$$" .
    mv "$tarball.$$" "$tarball"
    remove_root "$bootstrap"
  fi
  echo "$tarball"
}

unpack_root() {  # unpack_root TARBALL DIR
  mkdir -p "$2"
  tar -C "$2" --numeric-owner -xf "$1"
  cp /etc/resolv.conf "$2/etc/resolv.conf"
}

run_in_root() {  # run_in_root DIR SUITE COMMAND...
  local dir=$1 suite=$2 cache
  shift 2
  cache=$(root_cache)
  mkdir -p "$cache/apt-archives-$suite/partial" "$dir$cache"
  # env -i: nothing of this environment (a PULSE_SERVER, say) reaches inside.
  in_private_mounts "$dir" /bin/bash -euc '
    dir=$1 cache=$2 suite=$3 mirror=$4
    shift 4
    mount -t proc proc "$dir/proc"
    mount -t sysfs -o ro sysfs "$dir/sys"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$dir/dev/pts"
    mount -t tmpfs tmpfs "$dir/dev/shm"
    mount --bind "$cache" "$dir$cache"
    mount --bind "$cache/apt-archives-$suite" "$dir/var/cache/apt/archives"
    exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 TALVENOR_CACHE="$cache" ${mirror:+DEBIAN_MIRROR="$mirror"} "$@"' \
    _ "$dir" "$cache" "$suite" "${DEBIAN_MIRROR:-}" "$@"
}

remove_root() {  # remove_root DIR
  # A chroot's run that was killed leaves DIR mounted on itself.
  while mountpoint -q "$1"; do umount -l "$1"; done
  rm -rf --one-file-system "$1"
}
