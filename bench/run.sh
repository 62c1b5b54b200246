#!/bin/bash
# Runs every benchmark against an already built tree, on each sound server
# setup in turn, and prints one Markdown table (the same benchmark on every
# setup side by side), then notes.
#   bench/run.sh [--short] [--player PATH] [--before PATH] [--variant NAME=PATH]...
#                [--announcements N] [--plot FILE] [--only N,N...] [--setups REGEX] BUILD_DIR
# --only runs the benchmarks of those numbers, on the setups that run them;
# --setups only the setups whose names match the extended regular
# expression.
# --before and --variant add players that item 9 times beside PATH (the
# player before its drain was mended; candidate drain rules; item 13 times
# the one --before names), with
# --announcements clips each (30 by default). --plot names the picture of
# item 9's clips (SVG; BUILD_DIR/completed-at-the-cards.svg by default),
# whose data goes beside it (.tsv).
# Exits 1, after the table, when a setup could not be measured or a
# benchmark had no successful run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: run.sh [--short] [--player PATH] [--before PATH] [--variant NAME=PATH]... [--announcements N] [--plot FILE] [--only N,N...] [--setups REGEX] BUILD_DIR"
short=()
player=
wanted=
players=()
announcements=()
chosen=
plot=
while [ $# -gt 1 ]; do
  case "$1" in
  --short) short=(--short); shift ;;
  --player) player=$2; shift 2 ;;
  --before) players+=(--before "$(realpath "$2")"); shift 2 ;;
  --variant) players+=(--variant "${2%%=*}=$(realpath "${2#*=}")"); shift 2 ;;
  --announcements) [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
                   announcements=(--announcements "$2"); shift 2 ;;
  --plot) plot=$(realpath -m "$2"); shift 2 ;;
  --only) wanted=$2; shift 2 ;;
  --setups) chosen=$2; shift 2 ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ "${BENCH_SHORT:-0}" = 1 ] && short=(--short)
build=$(cd "${1:?$usage}" && pwd)
player=${player:-$build/ttsplayer/ttsplayer}
plot=${plot:-$build/completed-at-the-cards.svg}

# One setup a line, fields separated by '|':
#   name shown in the rows
#   options for sound-server.sh start of the player's server
#   the source recorded there as what a listener hears, cards:NAME,... for
#     the virtual sound cards of those names (--card-latency), or "station"
#     for the rooms' cards of a station (--setup rooms)
#   the benchmarks to run, by number separated by commas; LOAD and memory
#     (4, 5) do not depend on the server and run on the first setup
#   "converts" where the setup resamples on the way to the listener (the
#     counter signal cannot be read back there; 6 cannot run), else empty
# PulseAudio takes audio over its socket here: with shared memory, recording
# a monitor while clients such as the pacat baselines leave aborts PulseAudio
# 16 now and then (tests/ttsplayer/server/CMakeLists.txt says how).
# PipeWire's zones are offered where its combined sink reports the zones'
# latency (0.3.71 on); its graph drives the stand-in outputs on one clock,
# so nothing converts at the monitors.
version=$(pipewire --version | sed -n 's/^Compiled with libpipewire //p')
pipewire_zones=
[ "$(printf '0.3.71\n%s\n' "$version" | sort -V | head -n 1)" != 0.3.71 ] || pipewire_zones=1
setups=(
  "PulseAudio|--server pulseaudio --without-shm|talvenor_announcement.monitor|1,2,3,4,5,6,8,12"
  "PipeWire|--server pipewire|talvenor_announcement.monitor|1,2,3,6,8,12"
  "PulseAudio single output|--server pulseaudio --without-shm --setup single|speakers.monitor|1,2"
  "PulseAudio zones, platform_1|--server pulseaudio --without-shm --setup zones|platform_1.monitor|1,2|converts"
  "PipeWire $version single output|--server pipewire --setup single|speakers.monitor|1,2"
)
[ -z "$pipewire_zones" ] ||
  setups+=("PipeWire $version zones, platform_1|--server pipewire --setup zones|platform_1.monitor|1,2")
# Item 9 at virtual sound cards (tests/virtual_card) of 0, 30 and 100 ms of
# latency beyond their buffers, for every shipped setup: one output, zones
# and a station with three rooms (the combined sinks resample: "converts";
# PipeWire resamples the zone cards that do not drive its graph, each on a
# clock of its own). At 30 ms cards item 11 too. A short run takes the
# 30 ms cards only.
latencies=(0 30 100)
[ ${#short[@]} -eq 0 ] || latencies=(30)
for latency in "${latencies[@]}"; do
  items=9
  [ "$latency" != 30 ] || items=9,11
  setups+=("PulseAudio single output, cards $latency ms|--server pulseaudio --setup single --card-latency $latency|cards:speakers|$items")
  setups+=("PulseAudio zones, cards $latency ms|--server pulseaudio --setup zones --card-latency $latency|cards:platform_1,platform_2|$items|converts")
  setups+=("PulseAudio station, 3 rooms, cards $latency ms|--server pulseaudio --without-shm --setup rooms --rooms 3 --card-latency $latency|station|$items|converts")
  setups+=("PipeWire $version single output, cards $latency ms|--server pipewire --setup single --card-latency $latency|cards:speakers|$items")
  [ -z "$pipewire_zones" ] ||
    setups+=("PipeWire $version zones, cards $latency ms|--server pipewire --setup zones --card-latency $latency|cards:platform_1,platform_2|$items|converts")
done
# The one output again with every client reaching the server over loopback
# TCP, where each of the player's latency queries is a round trip over it.
[ ${#short[@]} -ne 0 ] ||
  setups+=("PulseAudio single output over TCP, cards 30 ms|--server pulseaudio --setup single --card-latency 30 --tcp auto|cards:speakers|9"
           "PipeWire $version single output over TCP, cards 30 ms|--server pipewire --setup single --card-latency 30 --tcp auto|cards:speakers|9")
# PulseAudio's one output again with the cards driven in 10 ms periods, not
# its default 25 ms: a blocking write returns as a period is taken, so the
# period shows in how late "completed" comes.
[ ${#short[@]} -ne 0 ] ||
  setups+=("PulseAudio single output, cards 0 ms in 10 ms periods|--server pulseaudio --setup single --card-latency 0 --card-period 10|cards:speakers|9")
# Item 10 on the shipped PulseAudio station feeding 1, 2, 4 and 8 PulseAudio
# rooms, each room's output a virtual card of 30 ms; a short run takes 2.
room_counts=(1 2 4 8)
[ ${#short[@]} -eq 0 ] || room_counts=(2)
# A short run only shows that each benchmark still runs: one setup of each
# kind (a null sink on each server, zones and PipeWire at the cards, a
# station) does, unless --setups says.
[ ${#short[@]} -eq 0 ] || [ -n "$chosen" ] ||
  chosen='^(PulseAudio|PipeWire|PulseAudio zones, cards 30 ms|PulseAudio station, .* rooms, cards 30 ms|PipeWire .* single output, cards 30 ms)$'
for rooms in "${room_counts[@]}"; do
  named="$rooms rooms"
  [ "$rooms" != 1 ] || named="1 room"
  setups+=("PulseAudio station, $named, cards 30 ms|--server pulseaudio --without-shm --setup rooms --rooms $rooms --card-latency 30|station|10|converts")
done
export TALVENOR_VIRTUAL_CARD=$build/tests/virtual_card/libasound_module_pcm_virtual_card.so

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-bench.XXXXXX")
servers=()
stop_servers() {
  local dir
  for dir in "${servers[@]}"; do "$root/scripts/sound-server.sh" stop "$dir" || true; done
  servers=()
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
# CTest ends a test that runs out of time with SIGKILL, which no trap sees:
# a watchdog in a session of its own stops every server under $work once
# this script is gone, however it ended.
setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
  for dir in "$2"/setup*/server; do
    [ ! -d "$dir" ] || "$3" stop "$dir"
  done
  rm -rf "$2"' watchdog $$ "$work" "$root/scripts/sound-server.sh" </dev/null >/dev/null 2>&1 &
# Any setup not measured, or a benchmark without a successful run, fails the
# run after the table is printed.
failed=0

start_server() {  # start_server DIR OPTIONS: its environment goes to DIR.env
  servers=("$1" "${servers[@]}")
  # shellcheck disable=SC2086  # the options are words
  "$root/scripts/sound-server.sh" start "$1" $2 > "$1.env"
}

# Prints the numbers of LIST (N,N...) that --only keeps, separated by commas.
wanted_of() {  # wanted_of LIST
  local number kept=
  for number in ${1//,/ }; do
    [ -z "$wanted" ] || [[ ",$wanted," == *",$number,"* ]] || continue
    kept+=${kept:+,}$number
  done
  echo "$kept"
}

out="$work/out"
: > "$out"
n=0
ran=0  # setups that run a benchmark --only wants
for setup in "${setups[@]}"; do
  IFS='|' read -r name options monitor only converts <<<"$setup"
  monitor=${monitor//,/ }
  n=$((n + 1))
  only=$(wanted_of "$only")
  [ -n "$only" ] || continue
  [ -z "$chosen" ] || [[ "$name" =~ $chosen ]] || continue
  ran=$((ran + 1))
  dir="$work/setup$n"
  mkdir -p "$dir"
  if ! start_server "$dir/server" "$options"; then
    echo "$name: the server did not start; not measured." >> "$out"
    failed=1
    stop_servers
    continue
  fi
  heard=(--monitor "$monitor")
  if [ "${monitor#cards:}" != "$monitor" ]; then
    heard=()
    for card in ${monitor#cards:}; do heard+=(--card "$dir/server/cards/$card"); done
  fi
  if [ "$monitor" = station ]; then
    heard=(--station "$dir/server")
    for card in "$dir"/server/cards/*.raw; do heard+=(--card "${card%.raw}"); done
  fi
  pids=()
  while IFS= read -r file; do pids+=(--server-pids "$file"); done < <(find "$dir" -name pids)
  mkdir -p "$work/run$n"
  if ! (
    eval "$(cat "$dir/server.env")"
    # Over TCP: the server's port, and its cookie in the home the
    # environment names.
    [[ " $options " != *" --tcp "* ]] || export PULSE_SERVER="tcp:127.0.0.1:$(cat "$dir/server/tcp-port")"
    "$build/bench/player_bench" --player "$player" "${pids[@]}" \
      --work "$work/run$n" --setup "$name" \
      "${heard[@]}" --only "$only" ${converts:+--converted} "${short[@]}" \
      --probe "$build/bench/liblatency_probe.so" --clips "$work/clips.tsv" "${players[@]}" "${announcements[@]}"
  ) >> "$out"; then
    echo "$name: the benchmark failed." >> "$out"
    failed=1
  fi
  stop_servers
done
mkdir -p "$work/pcmscan"
if [ -n "$(wanted_of 7)" ] && ! "$root/bench/pcmscan_bench.sh" "${short[@]}" "$build" "$work/pcmscan" >> "$out"; then
  echo "pcmscan: the benchmark failed." >> "$out"
  failed=1
fi
# Item 13 makes its own link and servers for each of its paths.
mkdir -p "$work/slow-link"
if [ -n "$(wanted_of 13)" ] && ! "$build/bench/slow_link_bench" --player "$player" "${players[@]}" "${short[@]}" \
    "${announcements[@]}" --probe "$build/bench/liblatency_probe.so" \
    --underflow-probe "$build/bench/libunderflow_probe.so" --work "$work/slow-link" >> "$out"; then
  echo "Item 13: the benchmark failed." >> "$out"
  failed=1
fi
if [ "$ran" = 0 ] && [ -z "$(wanted_of 7)" ] && [ -z "$(wanted_of 13)" ]; then
  echo "No benchmark numbered $wanted." >> "$out"
  failed=1
fi

if [ -s "$work/clips.tsv" ]; then
  cp "$work/clips.tsv" "${plot%.svg}.tsv"
  if ! "$root/bench/plot-completed.sh" "$work/clips.tsv" "$plot" 2>> "$out"; then
    echo "Item 9: the picture could not be drawn." >> "$out"
    failed=1
  fi
fi

echo "| Benchmark | Runs (ours + baseline) | Ours: median | Ours: p95 | Baseline | Baseline: median | Baseline: p95 | Ratio ours/baseline | Goal |"
echo "|---|---|---|---|---|---|---|---|---|"
# By benchmark number, the setups in their order within each.
grep '^|' "$out" | awk '{ n = $2; sub(/\.$/, "", n); print n "\t" $0 }' | sort -s -n -k1,1 | cut -f2- || true
echo
grep -v '^|' "$out" | sed 's/^/- /' || true
exit "$failed"
