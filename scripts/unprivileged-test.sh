#!/bin/bash
# Runs the player's tests once as many stations run the player: as a user
# without real-time scheduling (RLIMIT_RTPRIO 0, and no rtkit here), so that
# neither the player nor the private sound servers get it. Builds this tree
# in a folder of that user's under /tmp and runs the player's tests on both
# servers there, the series at the virtual cards among them.
#   scripts/unprivileged-test.sh [--user USER] [CTEST OPTIONS...]
# USER (talvenor-test by default) is made as a system user if missing;
# CTEST OPTIONS pick tests (-R AtTheCards), all the player's by default.
# Needs root, and what scripts/deps.sh installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
user=talvenor-test
if [ "${1:-}" = --user ]; then
  user=${2:-}
  shift 2 || true
fi
case "$user" in ''|-*|*[!a-z0-9_-]*) echo "usage: unprivileged-test.sh [--user USER] [CTEST OPTIONS...]" >&2; exit 2 ;; esac
[ $# -gt 0 ] || set -- -L 'player-pulseaudio|player-pipewire|cards-'
[ "$(id -u)" = 0 ] || { echo "unprivileged-test.sh: needs root, to make the user and switch to it" >&2; exit 1; }
id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
build=$(mktemp -d /tmp/talvenor-unprivileged.XXXXXX)
trap 'rm -rf "$build"' EXIT
chown "$user:" "$build"
# as_user COMMAND...: COMMAND as USER, with a plain environment of its own.
as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all --bounding-set=-all \
    env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$build" LANG=C.UTF-8 "$@"
}
as_user cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON >/dev/null
as_user cmake --build "$build" -j"$(nproc)"
as_user prlimit --rtprio=0:0 ctest --test-dir "$build" --output-on-failure "$@"
