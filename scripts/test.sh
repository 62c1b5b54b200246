#!/bin/bash
# Installs what is missing, builds, and runs every test through CTest, the
# Debian package in a clean root last and alone; then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short bounded fuzz run of
# the player's command stream, and the player's tests under ThreadSanitizer.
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

build "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" -LE package
# Minutes of building and installing that would disturb the timing of the
# others; once is enough, a sanitizer changes nothing there.
ctest --test-dir "$root/build" --output-on-failure -L package

# Suppressions name only frames inside the sound libraries.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizer/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$root/tests/sanitizer/tsan.supp:halt_on_error=1:exitcode=66

# The benchmark measures speed, which a sanitizer build does not have.
build "$root/build-asan" -DSANITIZE=address,undefined
ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" -LE 'bench|package'


# The fuzz target needs clang; only that target is built there.
fuzz=$root/build-fuzz
cmake -S "$root" -B "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON -DFUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$fuzz" -j"$jobs" --target commands_fuzz
rm -rf "$fuzz/corpus" && mkdir "$fuzz/corpus"
# New inputs go to the scratch corpus; the seeds in the tree stay as they are.
"$fuzz/fuzz/commands_fuzz" -max_total_time=60 -timeout=10 -print_final_stats=1 \
  "$fuzz/corpus" "$root/fuzz/corpus"

build "$root/build-tsan" -DSANITIZE=thread
ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" -L player

# Debian 13 as well: the player's and sink setups' tests, the demos and the
# package in a fresh trixie root (cached in /var/cache/talvenor). On Debian
# 13 itself the passes above are that.
[ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = trixie ] ||
  "$root/scripts/release-test.sh" trixie
