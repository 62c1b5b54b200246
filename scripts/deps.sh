#!/bin/bash
# Installs the Debian packages the build, the tests and the demo need.
set -euo pipefail
packages=(build-essential cmake pkg-config clang libclang-rt-14-dev libgtest-dev
          libpulse-dev libasound2-dev pulseaudio pulseaudio-utils
          pipewire pipewire-pulse wireplumber dbus-daemon snapserver snapclient
          espeak-ng sox libsox-fmt-all valgrind
          debhelper lintian debootstrap)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
