#!/bin/bash
# Inventory cost as the machine grows: pcmscan walks 1, 8 and 64 fixture
# devices (cards of up to 8 devices) through the walk layer, which stands in
# for the sound card drivers; the probes run on the real libasound against a
# fixture PCM. Prints Markdown table rows, then notes.
#   bench/pcmscan_bench.sh [--short] BUILD_DIR WORK_DIR
set -euo pipefail
runs=10
callgrind=1
if [ "${1:-}" = "--short" ]; then runs=3; callgrind=0; shift; fi
build=$(cd "${1:?usage: pcmscan_bench.sh [--short] BUILD_DIR WORK_DIR}" && pwd)
work=$(cd "${2:?usage: pcmscan_bench.sh [--short] BUILD_DIR WORK_DIR}" && pwd)
pcmscan=$build/pcmscan/pcmscan
layer=$build/tests/pcmscan/walk/libpcmscan_walk_layer.so
plugin=$build/tests/pcmscan/fixture_plugin/libasound_module_pcm_fixture.so
for f in "$pcmscan" "$layer" "$plugin"; do
  if [ ! -e "$f" ]; then echo "Item 7: not run, $f is missing."; exit 0; fi
done
command -v valgrind >/dev/null || callgrind=0

# A typical device: both directions, 1 to 8 channels, three rates.
cat > "$work/asound.conf" <<CONF
pcm_type.fixture { lib "$plugin" }
pcm.bench_device {
  type fixture
  channels_min 1
  channels_max 8
  rates [ 44100 48000 96000 ]
}
CONF

walk() {  # walk DEVICES: cards of up to 8 devices
  local n=$1 d=0 card=0
  while [ "$d" -lt "$n" ]; do
    echo "card $card c$card Bench card $card"
    local k
    for ((k = 0; k < 8 && d < n; k++, d++)); do
      printf 'device %d bench_device\ncapture Capture %d\nplayback Playback %d\n' "$k" "$k" "$k"
    done
    card=$((card + 1))
  done
}

scan() {  # scan DEVICES [wrapper...]
  local n=$1; shift
  ALSA_CONFIG_PATH="$work/asound.conf" LD_PRELOAD="$layer" \
    PCMSCAN_FIXTURE="$work/walk$n" PCMSCAN_FIXTURE_REPORT="$work/report$n" \
    "$@" "$pcmscan" > "$work/out$n" 2> "$work/err$n"
}

calc() { awk "BEGIN {printf \"%.${2}f\", $1}"; }  # calc EXPR DIGITS

declare -A median p95 calls ir
for n in 1 8 64; do
  walk "$n" > "$work/walk$n"
  times=()
  for ((r = 0; r < runs; r++)); do
    start=$EPOCHREALTIME
    scan "$n"
    end=$EPOCHREALTIME
    times+=("$(calc "($end - $start) * 1000" 4)")
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  median[$n]=$(echo "$sorted" | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}')
  p95[$n]=$(echo "$sorted" | awk '{v[NR]=$1} END {r=int(0.95*NR); if (r<0.95*NR) r++; print v[r]}')
  calls[$n]=$(awk '$1 == "calls" {print $2}' "$work/report$n")
  found=$(grep -o '"stableId"' "$work/out$n" | wc -l)
  if [ "$found" != "$n" ]; then
    echo "Item 7: pcmscan listed $found of $n devices: $(head -c 200 "$work/err$n")"
  fi
  ir[$n]=""
  if [ "$callgrind" = 1 ]; then
    scan "$n" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind$n" 2>/dev/null
    ir[$n]=$(awk '$1 == "summary:" || $1 == "totals:" {print $2; exit}' "$work/callgrind$n")
  fi
done

per() { calc "$1 / ($2)" "$3"; }
# Linear growth means the 8-device run lies on the straight line through the
# 1- and 64-device runs; the ratio column compares each run with that line.
line() { calc "$2 + ($1 - 1) * ($3 - $2) / 63" 4; }  # line DEVICES AT1 AT64
for n in 1 8 64; do
  predicted=$(line "$n" "${median[1]}" "${median[64]}")
  cost="$(calc "(${calls[$n]} - ${calls[1]}) / ($n - 1 + ($n == 1))" 1) layer calls per added device"
  if [ -n "${ir[$n]}" ]; then
    cost="$cost; instructions $(per "${ir[$n]}" 1000000 1) M = $(per "${ir[$n]}" "$(line "$n" "${ir[1]}" "${ir[64]}")" 3)× the line"
  fi
  printf '| 7. pcmscan, %d device(s) | %d | %s ms | %s ms | straight line through the 1- and 64-device runs | %s ms |  | %s× | %s |\n' \
    "$n" "$runs" "$(calc "${median[$n]}" 1)" "$(calc "${p95[$n]}" 1)" "$(calc "$predicted" 1)" \
    "$(per "${median[$n]}" "$predicted" 2)" "$cost"
done
echo "Item 7: per-device cost $(calc "(${median[64]} - ${median[1]}) / 63" 2) ms (wall, median, from 1 to 64 devices) on a fixed cost of about $(calc "${median[1]}" 0) ms per run (start-up, configuration, plugin load); each device is opened five times and probed for up to 704 channel/rate pairs."
if [ -n "${ir[64]}" ]; then
  echo "Item 7: instructions (callgrind, repeatable) per added device: $(calc "(${ir[64]} - ${ir[1]}) / 63 / 1000000" 2) M from 1 to 64 devices, $(calc "(${ir[8]} - ${ir[1]}) / 7 / 1000000" 2) M from 1 to 8."
fi
