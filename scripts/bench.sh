#!/bin/bash
# Installs what is missing, builds Release and runs every benchmark on a
# private sound server; prints a Markdown table.
#   scripts/bench.sh [--short]     (or BENCH_SHORT=1) for a quick run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target ttsplayer pcmscan player_bench \
  pcmscan_walk_layer alsa_fixture_plugin virtual_card_plugin >/dev/null
exec "$root/bench/run.sh" "$@" "$build"
