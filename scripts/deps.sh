#!/bin/bash
# Installs the Debian packages the build, the tests, the demo, the benchmark
# and the package need, on Debian 12 or 13, also in a minimal root (a chroot
# or a container) that has little more than apt, and nothing else. Names
# are the ones both releases have: libclang-rt-dev brings the sanitizer and
# fuzzer runtimes of the release's default clang; python3 runs the private
# sound servers' script; sox converts the demo's speech (WAV, which sox
# reads without a format package); iproute2's ss counts what the benchmark's
# station sends; gnuplot draws the benchmark's picture; git lists the
# tree's files for the package; qemu-system-x86 and cpio boot the guest with
# real sound drivers (scripts/sound-vm.sh), and qemu-system-gui holds QEMU's
# PulseAudio backend, through which the guest's card is looped back; vde2's switches and wirefilter
# make the slow network link between two namespaces (scripts/slow-link.sh).
set -euo pipefail
packages=(build-essential cmake pkg-config clang libclang-rt-dev libgtest-dev
          libpulse-dev libasound2-dev pulseaudio pulseaudio-utils
          pipewire pipewire-pulse wireplumber dbus-daemon python3
          espeak-ng sox valgrind iproute2 gnuplot-nox
          git debhelper lintian debootstrap qemu-system-x86 qemu-system-gui cpio vde2)
missing=()
for p in "${packages[@]}"; do
  # Not grep -q: under pipefail, a grep that stops reading early fails the
  # command it reads from.
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
