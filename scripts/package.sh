#!/bin/bash
# Builds the Debian package talvenor-audio for the Debian release this runs
# on (12 or 13) from a copy of this tree, so that the tree itself stays
# clean, and prints the path of the .deb.
#   scripts/package.sh [OUTDIR]      OUTDIR defaults to build-package/
# The copy is OUTDIR/src; the .deb, its debug symbols and the .buildinfo and
# .changes files land in OUTDIR, the tools' output in OUTDIR/package.log.
# Build dependencies missing from this machine are installed from
# debian/control first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build-package}")
src=$out/src
. "$root/scripts/steps.sh"
steps_log "$out/package.log"

# Tracked files and new ones not yet committed; nothing that .gitignore
# keeps out (build trees, recordings).
copy_tree() {
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --ignore-failed-read -T - -cf - | tar -C "$src" -xf -
}

apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
}

install_build_deps() {
  apt_install dpkg-dev
  apt-get build-dep -y -qq ./
}

if ! command -v git >/dev/null; then
  step "Installing git, which lists the tree's files"
  quiet apt_install git
fi
step "Copying the tree to $src"
rm -f "$out"/talvenor-audio*_*.deb "$out"/talvenor-audio*_*.ddeb \
  "$out"/talvenor-audio_*.buildinfo "$out"/talvenor-audio_*.changes
quiet copy_tree
cd "$src"
if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps 2>/dev/null; then
  step "Installing the build dependencies"
  quiet install_build_deps
fi
step "Building the package"
quiet dpkg-buildpackage --build=binary --no-sign -j"$(nproc)"

ls "$out"/talvenor-audio_*.deb
