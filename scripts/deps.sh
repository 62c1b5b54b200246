#!/bin/bash
# Installs the Debian packages the build, the tests, the demo and the package
# need, on Debian 12 or 13, also in a minimal root (a chroot or a container)
# that has little more than apt. Names are the ones both releases have:
# libclang-rt-dev brings the sanitizer and fuzzer runtimes of the release's
# default clang.
set -euo pipefail
packages=(build-essential cmake pkg-config clang libclang-rt-dev libgtest-dev
          libpulse-dev libasound2-dev libpipewire-0.3-dev pulseaudio pulseaudio-utils
          pipewire pipewire-pulse wireplumber dbus-daemon snapserver snapclient
          espeak-ng sox libsox-fmt-all valgrind iproute2
          git ca-certificates debhelper lintian debootstrap)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
