#!/bin/bash
# Runs every benchmark against an already built tree, on each sound server
# setup in turn, and prints one Markdown table (the same benchmark on every
# setup side by side), then notes.
#   bench/run.sh [--short] BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
short=()
if [ "${1:-}" = "--short" ]; then short=(--short); shift; fi
[ "${BENCH_SHORT:-0}" = 1 ] && short=(--short)
build=$(cd "${1:?usage: run.sh [--short] BUILD_DIR}" && pwd)

# One setup a line: name | sound-server.sh start options | server holding
# the monitor (empty: the setup's own; {dir} stands for the setup's server
# directory) | the source recorded as what a listener hears | benchmarks.
# LOAD and memory (4, 5) do not depend on the server and run on the first.
setups=(
  "PulseAudio|--server pulseaudio||talvenor_announcement.monitor|1234568"
  "PipeWire|--server pipewire||talvenor_announcement.monitor|12368"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-bench.XXXXXX")
server=
cleanup() {
  [ -z "$server" ] || "$root/scripts/sound-server.sh" stop "$server" || true
  rm -rf "$work"
}
trap cleanup EXIT

out="$work/out"
: > "$out"
n=0
for setup in "${setups[@]}"; do
  IFS='|' read -r name options monitor_server monitor only <<<"$setup"
  n=$((n + 1))
  server="$work/server$n"
  # shellcheck disable=SC2086  # the options are words
  if ! env="$("$root/scripts/sound-server.sh" start "$server" $options)"; then
    echo "$name: the server did not start; not measured." >> "$out"
    server=
    continue
  fi
  pids=()
  while IFS= read -r file; do pids+=(--server-pids "$file"); done < <(find "$server" -name pids)
  mkdir -p "$work/run$n"
  (
    eval "$env"
    "$build/bench/player_bench" --player "$build/ttsplayer/ttsplayer" "${pids[@]}" \
      --work "$work/run$n" --setup "$name" --monitor-server "${monitor_server//\{dir\}/$server}" \
      --monitor "$monitor" --only "$only" "${short[@]}"
  ) >> "$out"
  "$root/scripts/sound-server.sh" stop "$server"
  server=
done
mkdir -p "$work/pcmscan"
"$root/bench/pcmscan_bench.sh" "${short[@]}" "$build" "$work/pcmscan" >> "$out"

echo "| Benchmark | Runs (ours + baseline) | Ours: median | Ours: p95 | Baseline | Baseline: median | Baseline: p95 | Ratio ours/baseline | Goal |"
echo "|---|---|---|---|---|---|---|---|---|"
# By benchmark number, the setups in their order within each.
grep '^|' "$out" | awk '{ n = $2; sub(/\.$/, "", n); print n "\t" $0 }' | sort -s -n -k1,1 | cut -f2- || true
echo
grep -v '^|' "$out" | sed 's/^/- /' || true
