#!/bin/bash
# Runs this tree's tests on a Debian release other than (or the same as) this
# machine's, inside a fresh minimal root of that release without systemd, as a
# new user would: copies the tree in, runs scripts/deps.sh there, the demo,
# the player's tests on both servers (the sink setups among them), the
# station tools' and the package's clean-root test, which builds the package
# in that root, checks it with lintian and installs it into another fresh
# root of the same release.
#   scripts/release-test.sh SUITE [--all | --bench [BENCH OPTIONS...]]
#                                              SUITE: bookworm or trixie
# --all runs the whole scripts/test.sh there instead of those tests; --bench
# runs scripts/bench.sh with BENCH OPTIONS instead, on a clone of this
# repository's HEAD (so that --before and --drain-rules find their commits),
# its table in build-release-SUITE/out/bench.md and item 9's picture and
# clips beside it.
# Needs root and the Debian mirror. The pristine root and that root with what
# deps.sh installs are kept in the cache of scripts/debian-root.sh
# (/var/cache/talvenor): the first run takes several minutes more. The root
# itself is made afresh every run and removed afterwards; the test logs and
# the package built there are copied to build-release-SUITE/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
suite=${1:-}
mode=
case "${2:-}" in
'') ;;
--all) mode=all; [ $# -eq 2 ] || suite= ;;
--bench) mode=bench ;;
*) suite= ;;
esac
case "$suite" in bookworm|trixie) ;; *)
  echo "usage: release-test.sh bookworm|trixie [--all | --bench [BENCH OPTIONS...]]" >&2; exit 2 ;;
esac
shift "$(($# < 2 ? $# : 2))"
. "$root/scripts/debian-root.sh"
logs=$root/build-release-$suite
cache=$(root_cache)
work=$(mktemp -d "${TMPDIR:-/var/tmp}/talvenor-$suite.XXXXXX")
chroot_dir=$work/root
inner=
# A run that is stopped stops what runs in the root first (its processes end
# with the namespace) and removes the root all the same.
stop() {
  [ -z "$inner" ] || { kill -KILL "$inner" 2>/dev/null; wait "$inner" 2>/dev/null; } || true
  remove_root "$work" || true
}
trap stop EXIT
trap 'exit 143' INT TERM
rm -rf "$logs"
mkdir -p "$logs"

begin=$SECONDS
phase() { printf '[%4d s] %s: %s\n' $((SECONDS - begin)) "$suite" "$*"; }
fail() {
  echo "FAILED ($suite): $1" >&2
  [ -z "${2:-}" ] || { echo "---- $2" >&2; tail -n 40 "$2" >&2; }
  exit 1
}

phase "a pristine minbase root"
pristine=$(pristine_root "$suite" "$logs/debootstrap.log") || fail debootstrap "$logs/debootstrap.log"

# What deps.sh installs is kept as a root of its own, made again when
# deps.sh or the pristine root changes.
with_deps=$cache/$suite-deps-$(sha256sum "$root/scripts/deps.sh" | cut -c1-12).tar
if [ ! -f "$with_deps" ] || [ "$pristine" -nt "$with_deps" ]; then
  phase "installing what deps.sh names into it, for the cache"
  unpack_root "$pristine" "$chroot_dir"
  cp "$root/scripts/deps.sh" "$chroot_dir/tmp/"
  run_in_root "$chroot_dir" /tmp/deps.sh >"$logs/deps.log" 2>&1 ||
    fail "deps.sh in a fresh $suite root" "$logs/deps.log"
  rm "$chroot_dir/tmp/deps.sh"
  rm -f "$cache/$suite"-deps-*.tar
  tar -C "$chroot_dir" --numeric-owner -cf "$with_deps.$$" .
  mv "$with_deps.$$" "$with_deps"
  remove_root "$chroot_dir"
fi

phase "unpacking it; copying the tree in"
unpack_root "$with_deps" "$chroot_dir"
if [ "$mode" = bench ]; then
  git clone -q --no-local "$root" "$chroot_dir/root/talvenor"
else
  # Tracked files and new ones not yet committed, as a clone of them would
  # be.
  mkdir "$chroot_dir/root/talvenor"
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --ignore-failed-read -T - -cf - | tar -C "$chroot_dir/root/talvenor" -xf -
fi

phase "in the root: deps.sh, the demo, the tests"
# The inner steps, each named in the log; the first that fails ends the run.
status=0
run_in_root "$chroot_dir" /bin/bash -euc '
  mode=$1
  shift
  cd /root/talvenor
  [ -d .git ] || { git init -q && git add -A; }
  step() { printf "\n==== %s\n" "$*"; }
  step "scripts/deps.sh"
  scripts/deps.sh
  if [ "$mode" = bench ]; then
    step "scripts/bench.sh $*"
    mkdir -p out
    scripts/bench.sh "$@" --plot out/completed-at-the-cards.svg >out/bench.md
    exit
  fi
  step "scripts/demo.sh"
  scripts/demo.sh
  if [ "$mode" = all ]; then
    step "scripts/test.sh"
    scripts/test.sh
    exit
  fi
  step "build"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON -DBENCHMARKS=OFF >/dev/null
  cmake --build build -j"$(nproc)"
  # Over TCP the client library does what it does over the socket; the
  # plain suite on Debian 12 tries both.
  step "the player on both servers, the sink setups and the station tools"
  ctest --test-dir build --output-on-failure -j"$(nproc)" -L "player-pulseaudio|player-pipewire|cards-|station" -E "\.tcp\."
  step "the package"
  ctest --test-dir build --output-on-failure -L package' _ "$mode" "$@" \
  >"$logs/test.log" 2>&1 &
# In the background, so that a signal to this script is handled at once.
inner=$!
wait "$inner" || status=$?
inner=
cp -r "$chroot_dir/root/talvenor/out" "$logs/" 2>/dev/null || true
cp "$chroot_dir/root/talvenor/build/Testing/Temporary/LastTest.log" "$logs/" 2>/dev/null || true
mkdir -p "$logs/package"
cp "$chroot_dir"/root/talvenor/build/tests/package/clean-root/*.log \
  "$chroot_dir"/root/talvenor/build/tests/package/clean-root/package/talvenor-audio_*.deb \
  "$logs/package/" 2>/dev/null || true
grep -E '^==== |tests passed|tests failed|^Events|^Recording|\[ *[0-9]+ s\]' "$logs/test.log" || true
[ "$status" -eq 0 ] || fail "in the $suite root (status $status); the log is $logs/test.log" "$logs/test.log"
phase "passed"
