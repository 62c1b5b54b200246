#!/bin/bash
# Runs every benchmark against an already built tree on a private sound
# server and prints one Markdown table, then notes.
#   bench/run.sh [--short] BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
short=()
if [ "${1:-}" = "--short" ]; then short=(--short); shift; fi
[ "${BENCH_SHORT:-0}" = 1 ] && short=(--short)
build=$(cd "${1:?usage: run.sh [--short] BUILD_DIR}" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-bench.XXXXXX")
cleanup() {
  "$root/scripts/sound-server.sh" stop "$work/server" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$root/scripts/sound-server.sh" start "$work/server")"

out="$work/out"
"$build/bench/player_bench" --player "$build/ttsplayer/ttsplayer" \
  --server-pid "$(cat "$work/server/pid")" --work "$work" "${short[@]}" > "$out"
mkdir -p "$work/pcmscan"
"$root/bench/pcmscan_bench.sh" "${short[@]}" "$build" "$work/pcmscan" >> "$out"

echo "| Benchmark | Runs (ours + baseline) | Ours: median | Ours: p95 | Baseline | Baseline: median | Baseline: p95 | Ratio ours/baseline | Goal |"
echo "|---|---|---|---|---|---|---|---|---|"
grep '^|' "$out" || true
echo
grep -v '^|' "$out" | sed 's/^/- /' || true
