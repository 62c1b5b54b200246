#!/bin/bash
# A Debian guest with real sound drivers, under QEMU's software emulation
# (TCG): the emulated cards' kernel drivers behind hw: devices, which no
# test on this machine has otherwise.
#   sound-vm.sh image [SUITE]       prints the cached guest's folder (vmlinuz,
#                                   initrd.img, root.ext4), making it when it
#                                   is missing or older than its Debian root
#   sound-vm.sh run [OPTIONS] DIR   boots the guest once, runs DIR/job (a
#                                   shell script) there as root and powers off
# SUITE is bookworm (the default) or trixie. run's options:
#   --suite SUITE
#   --cards LIST      emulated cards, of hda, ac97, es1370, usb, usb-multi
#                     (8 channels), comma-separated; none by default
#   --modules LIST    kernel modules the guest loads before the job (snd-dummy,
#                     snd-aloop)
#   --audio wav:FILE  the cards' output as a 48 kHz WAV stream into FILE (a
#                     FIFO is fine), written every millisecond; else discarded
#   --audio loop:SINK the cards' output to SINK of the PulseAudio server of
#                     this environment (PULSE_SERVER, or XDG_RUNTIME_DIR's),
#                     their input from that sink's monitor: a loopback cable
#                     from output to input
#   --cpus N          the guest's processors (default 2); a guest that plays
#                     sound in real time on a machine of two takes one, so
#                     that QEMU's own thread is not starved
#   --serial SOCKET   a virtio serial port, /dev/virtio-ports/talvenor in the
#                     guest, on a Unix socket this script listens on
#   --limit SECONDS   the bound of the whole boot (default 300)
# DIR is the guest's /share, read-write, over 9p. The job runs in /share with
# its output in DIR/job.out and DIR/job.err; its exit status is run's. A
# guest that does not finish its job within the limit is killed (status
# 124); one that ends without an exit status from the job is a failed boot
# (status 125); both print the end of the guest's console (DIR/console.log).
# The guest hides that it is one (CPUID and DMI), since PulseAudio schedules
# by interrupts inside a virtual machine, and has no network. The guest is
# made from Debian's packages in the cache of scripts/debian-root.sh, which
# the guest sees read-only: its changes live in memory.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
. "$scripts/debian-root.sh"

usage() {
  echo "usage: sound-vm.sh image [bookworm|trixie]" >&2
  echo "       sound-vm.sh run [--suite SUITE] [--cards LIST] [--modules LIST] [--audio wav:FILE|loop:SINK]" >&2
  echo "                       [--cpus N] [--serial SOCKET] [--limit SECONDS] DIR" >&2
  exit 2
}

# What the guest holds besides minbase: the sound servers and alsa-utils of
# the release, udev to load the drivers, busybox for the initramfs and the
# power-off, and the player's libraries. pipewire-alsa is left out: it
# conflicts with pulseaudio.
guest_packages=(alsa-utils pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
                dbus udev kmod busybox-static libpulse0)
# Modules the initramfs loads, with what they need, to mount the root and
# the share.
initramfs_modules=(virtio_pci virtio_blk ext4 overlay 9pnet_virtio 9p)

# The initramfs's /init (busybox): the cached root read-only under a
# writable layer in memory, the share on /share, then the run's own init.
initramfs_init() {
  cat <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do insmod "$module"; done </modules
mkdir -p /lower /rw /newroot
mount -o ro -t ext4 /dev/vda /lower &&
  mount -t tmpfs -o mode=0755 tmpfs /rw && mkdir /rw/upper /rw/work &&
  mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot &&
  mkdir -p /newroot/share &&
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=none share /newroot/share &&
  umount /proc /sys && mount --move /dev /newroot/dev &&
  exec switch_root /newroot /bin/sh /share/.guest-init
echo "initramfs: cannot mount the root or the share"
poweroff -f
EOF
}

# The guest's init after switch_root, written into the share on every run:
# the file systems, udev (which loads the cards' drivers), the modules
# asked for, then the job; then power-off. WirePlumber waits on logind
# until /run/systemd's seats, sessions and users exist.
guest_init() {  # guest_init MODULES
  cat <<EOF
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users /run/udev
hostname station
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add --type=subsystems
udevadm trigger --action=add --type=devices
udevadm settle --timeout=60
for module in $1; do modprobe "\$module"; done
udevadm settle --timeout=60
cd /share
HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 /bin/sh /share/job >/share/job.out 2>/share/job.err
echo \$? >/share/job.status
sync
busybox poweroff -f
EOF
}

# The recipe's text: a guest is made again when it changes.
recipe() {
  printf '%s\n' "${guest_packages[@]}" "${initramfs_modules[@]}"
  declare -f initramfs_init make_guest
}

# make_guest SUITE DIR LOG: the guest's files in DIR, from a pristine root
# of SUITE; the tools' output goes to LOG.
make_guest() {
  local suite=$1 dir=$2 log=$3 pristine work root version status=0
  pristine=$(pristine_root "$suite" "$log") || return 1
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/talvenor-guest.XXXXXX") || return 1
  root=$work/root
  {
    unpack_root "$pristine" "$root" &&
      run_in_root "$root" /bin/bash -euc '
        modules=$1
        shift
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "$@"
        kernel=$(apt-cache depends linux-image-amd64 | sed -n "s/^ *Depends: \(linux-image-[0-9].*\)/\1/p")
        # Unpacked beside the root, not over it: the package'"'"'s /lib would
        # replace the merged /usr'"'"'s symbolic link.
        cd /tmp && apt-get download "$kernel" && dpkg-deb -x /tmp/linux-image-*.deb /tmp/kernel
        cp -a /tmp/kernel/boot/. /boot/ && cp -a /tmp/kernel/lib/modules /usr/lib/
        rm -rf /tmp/kernel /tmp/linux-image-*.deb
        depmod "${kernel#linux-image-}"
        # What the initramfs loads, in order, with what each needs.
        for module in $modules; do
          modprobe -S "${kernel#linux-image-}" --show-depends "$module"
        done | sed -n "s|^insmod \([^ ]*\).*|\1|p" | awk "!seen[\$0]++" >/tmp/initramfs-modules
        apt-get clean
        rm -rf /var/lib/apt/lists/*' _ "${initramfs_modules[*]}" "${guest_packages[@]}" &&
      version=$(basename "$(ls -d "$root"/lib/modules/*)") &&
      cp "$root/boot/vmlinuz-$version" "$work/vmlinuz" &&
      make_initramfs "$root" "$work/initrd.img" &&
      rm -f "$root/etc/resolv.conf" &&
      mkfs.ext4 -q -F -L talvenor -d "$root" "$work/root.ext4" "$(( $(du -sm "$root" | cut -f1) * 5 / 4 + 64 ))M" &&
      mkdir -p "$dir.$$" &&
      mv "$work/vmlinuz" "$work/initrd.img" "$work/root.ext4" "$dir.$$/" &&
      recipe >"$dir.$$/recipe" &&
      mv "$dir.$$" "$dir"
  } >>"$log" 2>&1 || status=1
  rm -rf "$dir.$$"
  remove_root "$work" || status=1
  return "$status"
}

# make_initramfs ROOT FILE: busybox and the modules that ROOT's
# /tmp/initramfs-modules lists, from ROOT.
make_initramfs() {
  local root=$1 file=$2 tree module
  tree=$(mktemp -d) || return 1
  mkdir -p "$tree/bin" "$tree/proc" "$tree/sys" "$tree/dev" "$tree/lib/modules" &&
    cp "$root/bin/busybox" "$tree/bin/busybox" &&
    initramfs_init >"$tree/init" && chmod +x "$tree/init" &&
    while read -r module; do
      cp "$root$module" "$tree/lib/modules/" && echo "/lib/modules/$(basename "$module")" || return 1
    done <"$root/tmp/initramfs-modules" >"$tree/modules" &&
    (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) >"$file" || { rm -rf "$tree"; return 1; }
  rm -rf "$tree"
}

# guest_image SUITE LOG: prints the guest's folder, making it when missing,
# older than its pristine root or of another recipe (and the cache can be
# written).
guest_image() {
  local suite=$1 log=$2 cache pristine dir
  cache=$(root_cache)
  dir=$cache/guest-$suite-$(recipe | sha256sum | cut -c1-12)
  pristine=$(pristine_root "$suite" "$log") || return 1
  if [ -f "$dir/root.ext4" ] && { [ ! "$pristine" -nt "$dir/root.ext4" ] || [ ! -w "$cache" ]; }; then
    echo "$dir"
    return 0
  fi
  rm -rf "$cache/guest-$suite"-*
  make_guest "$suite" "$dir" "$log" || return 1
  echo "$dir"
}

image() {
  local suite=${1:-bookworm} log
  case "$suite" in bookworm|trixie) ;; *) usage ;; esac
  log=$(mktemp "${TMPDIR:-/tmp}/talvenor-guest-$suite.XXXXXX.log")
  if ! guest_image "$suite" "$log"; then
    echo "sound-vm.sh: making the $suite guest failed; its log is $log, ending:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  rm -f "$log"
}

run() {
  local suite=bookworm cards= modules= audio= serial= limit=300 cpus=2 dir guest card status server
  local -a devices=()
  while [ $# -gt 1 ]; do
    case "$1" in
    --suite) suite=$2 ;;
    --cards) cards=$2 ;;
    --modules) modules=$2 ;;
    --audio) audio=$2 ;;
    --serial) serial=$2 ;;
    --cpus) cpus=$2 ;;
    --limit) limit=$2 ;;
    *) usage ;;
    esac
    shift 2
  done
  [ $# -eq 1 ] && [ -f "$1/job" ] || usage
  dir=$(cd "$1" && pwd)
  case "$suite" in bookworm|trixie) ;; *) usage ;; esac
  [[ "$limit" =~ ^[1-9][0-9]*$ ]] || usage
  [[ "$cpus" =~ ^[1-4]$ ]] || usage
  [[ "$modules" =~ ^[a-z0-9_,-]*$ ]] || usage
  command -v qemu-system-x86_64 >/dev/null || {
    echo "sound-vm.sh: no qemu-system-x86_64 (scripts/deps.sh installs it)" >&2
    exit 1
  }
  guest=$(image "$suite")

  case "$audio" in
  '') devices+=(-audiodev none,id=snd0) ;;
  wav:?*) devices+=(-audiodev "wav,id=snd0,path=${audio#wav:},out.frequency=48000,out.channels=2,timer-period=1000") ;;
  loop:?*)
    [[ "$audio" =~ ^loop:[A-Za-z0-9_.-]+$ ]] || usage
    server=${PULSE_SERVER:-unix:${XDG_RUNTIME_DIR:-}/pulse/native}
    [[ "$server" =~ ^unix:/[A-Za-z0-9_./-]+$ ]] || usage
    devices+=(-audiodev "pa,id=snd0,server=$server,out.name=${audio#loop:},in.name=${audio#loop:}.monitor,out.frequency=48000,in.frequency=48000")
    ;;
  *) usage ;;
  esac
  local usb=
  for card in ${cards//,/ }; do
    case "$card" in
    hda) devices+=(-device intel-hda,id=hda -device hda-duplex,bus=hda.0,audiodev=snd0) ;;
    ac97) devices+=(-device AC97,audiodev=snd0) ;;
    es1370) devices+=(-device ES1370,audiodev=snd0) ;;
    usb) usb=1; devices+=(-device usb-audio,bus=usb.0,audiodev=snd0) ;;
    usb-multi) usb=1; devices+=(-device usb-audio,bus=usb.0,multi=on,audiodev=snd0) ;;
    *) usage ;;
    esac
  done
  [ -z "$usb" ] || devices=(-device qemu-xhci,id=usb "${devices[@]}")
  if [ -n "$serial" ]; then
    devices+=(-device virtio-serial-pci -chardev "socket,id=port0,path=$serial,server=on,wait=off"
              -device virtserialport,chardev=port0,name=talvenor)
  fi

  guest_init "${modules//,/ }" >"$dir/.guest-init"
  rm -f "$dir/job.status" "$dir/job.out" "$dir/job.err"
  status=0
  # -cpu max,-hypervisor and the DMI vendors: PulseAudio schedules by timer
  # only where it does not find itself in a virtual machine.
  timeout --kill-after=5 "$limit" qemu-system-x86_64 -accel tcg -machine pc -cpu max,-hypervisor \
    -smp "$cpus" -m 2048 -nodefaults -no-user-config -display none -vga none -nic none -no-reboot \
    -smbios type=0,vendor=Talvenor -smbios type=1,manufacturer=Talvenor,product=Station \
    -smbios type=2,manufacturer=Talvenor \
    -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4" \
    -drive "file=$guest/root.ext4,format=raw,if=virtio,readonly=on" \
    -virtfs "local,path=$dir,mount_tag=share,security_model=none" \
    -serial "file:$dir/console.log" -monitor none \
    "${devices[@]}" </dev/null >"$dir/qemu.log" 2>&1 || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "sound-vm.sh: the guest did not finish within $limit s; its console ends:" >&2
    tail -n 30 "$dir/console.log" >&2
    exit 124
  fi
  if [ ! -s "$dir/job.status" ]; then
    echo "sound-vm.sh: the guest ended (qemu status $status) without its job's status; qemu said:" >&2
    tail -n 10 "$dir/qemu.log" >&2
    echo "its console ends:" >&2
    tail -n 30 "$dir/console.log" >&2
    exit 125
  fi
  exit "$(cat "$dir/job.status")"
}

case "${1:-}" in
image) shift; [ $# -le 1 ] || usage; image "$@" ;;
run) shift; run "$@" ;;
*) usage ;;
esac
