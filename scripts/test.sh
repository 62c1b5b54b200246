#!/bin/bash
# Installs what is missing, builds, and runs every test through CTest, the
# Debian package in a clean root last and alone, then both programs at real
# sound drivers in a guest under QEMU; then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short bounded fuzz run of
# the player's command stream, the player's tests under ThreadSanitizer, and
# on Debian 12 the player's, sink setups' and package tests in a Debian 13
# root.
# Every pass runs even when one before it failed; a summary line per pass
# follows, and the status is 1 when any failed.
# shellcheck disable=SC2317  # the passes are called through run_pass
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
. "$root/scripts/steps.sh"
steps_log "$root/build/deps.log"

step "Installing what is missing"
quiet "$root/scripts/deps.sh"

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

## The passes: each stops at its first failed command.

plain_suite() {
  build "$root/build"
  ctest --test-dir "$root/build" --output-on-failure -j"$jobs" -LE 'package|vm'
}

# Minutes of building and installing that would disturb the timing of the
# others; once is enough, a sanitizer changes nothing there.
package() {
  build "$root/build"
  ctest --test-dir "$root/build" --output-on-failure -L package
}

# Both programs at real kernel drivers in a guest under QEMU's emulation
# (tests/vm, scripts/sound-vm.sh): minutes of both CPUs, one boot at a time.
real_drivers() {
  build "$root/build"
  ctest --test-dir "$root/build" --output-on-failure -L vm
}

# Suppressions name only frames inside the sound libraries.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizer/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$root/tests/sanitizer/tsan.supp:halt_on_error=1:exitcode=66

# The benchmark measures speed, which a sanitizer build does not have; the
# scripts' and the station tools' tests run no code of the build; the series
# at the virtual cards (cards-<server>) judge when sound leaves a card and
# run the player's code that the other player tests run too. The player's
# code and its client library run alike on either server and transport, so
# the sanitizers take PulseAudio's over its socket and leave PipeWire's,
# TCP's and the rooms' (a combined sink over tunnels, on the same socket) to
# the plain suite, as the example controller's (a Python program around the
# same player) and the slow link's (TCP and rooms again, across a link).
sanitized_skips='\.tcp\.|^rooms-|^slow-link\.|\.Controller$'
address_sanitizer() {
  build "$root/build-asan" -DSANITIZE=address,undefined -DBENCHMARKS=OFF
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" -LE 'bench|package|scripts|station|cards|pipewire|vm' \
    -E "$sanitized_skips"
}

# The fuzz target needs clang; only that target is built there.
fuzz() {
  local dir=$root/build-fuzz
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON -DFUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$dir" -j"$jobs" --target commands_fuzz
  rm -rf "$dir/corpus" && mkdir "$dir/corpus"
  # New inputs go to the scratch corpus; the seeds in the tree stay as they are.
  "$dir/fuzz/commands_fuzz" -max_total_time=60 -timeout=10 -print_final_stats=1 \
    "$dir/corpus" "$root/fuzz/corpus"
}

thread_sanitizer() {
  build "$root/build-tsan" -DSANITIZE=thread -DBENCHMARKS=OFF
  ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" -L 'player$|player-pulseaudio' -E "$sanitized_skips"
}

# Debian 13 as well: the player's and sink setups' tests, the demo and the
# package in a fresh trixie root (cached in /var/cache/talvenor).
debian13() {
  "$root/scripts/release-test.sh" trixie
}

## Running them

summary=()
failed=0
# run_pass NAME FUNCTION: runs one pass and notes its outcome and time.
run_pass() {
  local name=$1 status start
  start=$(date +%s)
  printf '\n==== %s\n' "$name"
  # A subshell of its own, outside any condition, so that set -e holds in
  # it and a failed command ends this pass but not the others.
  set +e
  ( set -e; "$2" )
  status=$?
  set -e
  local took=$(( $(date +%s) - start ))
  local outcome=passed
  if [ "$status" -ne 0 ]; then outcome="FAILED (status $status)"; failed=1; fi
  summary+=("$(printf '%-24s %-20s %3dm %02ds' "$name" "$outcome" $((took / 60)) $((took % 60)))")
}

run_pass "plain suite" plain_suite
run_pass "package" package
run_pass "real drivers (guest)" real_drivers
run_pass "ASan+UBSan suite" address_sanitizer
run_pass "fuzz (60 s)" fuzz
run_pass "TSan player tests" thread_sanitizer
# On Debian 13 itself the passes above are that release's.
[ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = trixie ] ||
  run_pass "Debian 13 (trixie root)" debian13

printf '\n==== summary\n'
printf '%s\n' "${summary[@]}"
exit "$failed"
