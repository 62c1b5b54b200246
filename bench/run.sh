#!/bin/bash
# Runs every benchmark against an already built tree, on each sound server
# setup in turn, and prints one Markdown table (the same benchmark on every
# setup side by side), then notes.
#   bench/run.sh [--short] [--player PATH] [--only N,N...] BUILD_DIR
# --only runs the benchmarks of those numbers, on the setups that run them.
# Exits 1, after the table, when a setup could not be measured or a
# benchmark had no successful run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: run.sh [--short] [--player PATH] [--only N,N...] BUILD_DIR"
short=()
player=
wanted=
while [ $# -gt 1 ]; do
  case "$1" in
  --short) short=(--short); shift ;;
  --player) player=$2; shift 2 ;;
  --only) wanted=$2; shift 2 ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ "${BENCH_SHORT:-0}" = 1 ] && short=(--short)
build=$(cd "${1:?$usage}" && pwd)
player=${player:-$build/ttsplayer/ttsplayer}

# One setup a line, fields separated by '|':
#   name shown in the rows
#   options for sound-server.sh start of a far server, started first; empty
#     for none
#   options for sound-server.sh start of the player's server, where {far}
#     stands for the far server's socket (unix:...), {far-tcp} for its
#     TCP address (tcp:127.0.0.1:PORT, from its tcp-port file) and
#     {far-cookie} for the file of its cookie, which it asks of a peer
#     over TCP
#   where a listener is: "near" (the player's server) or "far"
#   the source recorded there as what a listener hears, card:NAME for
#     the virtual sound card NAME of the player's server (--card-latency),
#     or "station" for the rooms of a station (--setup rooms)
#   the benchmarks to run, by number separated by commas; LOAD and memory
#     (4, 5) do not depend on the server and run on the first setup
#   "converts" where the setup resamples on the way to the listener (the
#     counter signal cannot be read back there; 6 cannot run), else empty
# PulseAudio takes audio over its socket here: with shared memory, recording
# a monitor while clients such as the pacat baselines leave aborts PulseAudio
# 16 now and then (tests/ttsplayer/server/CMakeLists.txt says how).
setups=(
  "PulseAudio||--server pulseaudio --without-shm|near|talvenor_announcement.monitor|1,2,3,4,5,6,8"
  "PipeWire||--server pipewire|near|talvenor_announcement.monitor|1,2,3,6,8"
  "PulseAudio tunnel to PipeWire|--server pipewire --tcp auto|--server pulseaudio --without-shm --tunnel {far-tcp} talvenor_announcement --tunnel-cookie {far-cookie}|far|talvenor_announcement.monitor|1,2,3,6"
  "PulseAudio single output||--server pulseaudio --without-shm --setup single|near|speakers.monitor|1,2"
  "PulseAudio zones, platform_1||--server pulseaudio --without-shm --setup zones|near|platform_1.monitor|1,2|converts"
  "PipeWire single output||--server pipewire --setup single|near|speakers.monitor|1,2"
  "PipeWire zones, platform_1||--server pipewire --setup zones|near|platform_1.monitor|1,2"
)
# Item 9 on virtual sound cards (tests/virtual_card) of 0, 30 and 100 ms of
# latency beyond their buffers, for every setup on both servers: the
# announcement sink as the card itself, one output, and zones (timed at the
# first zone; PipeWire resamples for a zone card that does not drive its
# graph, so zones are judged by their sound there too). A short run takes
# the 30 ms cards only.
latencies=(0 30 100)
[ ${#short[@]} -eq 0 ] || latencies=(30)
for server in pulseaudio pipewire; do
  label=PulseAudio
  [ "$server" = pulseaudio ] || label=PipeWire
  for latency in "${latencies[@]}"; do
    setups+=(
      "$label, card $latency ms||--server $server --outputs talvenor_announcement --card-latency $latency|near|card:talvenor_announcement|9"
      "$label single output, card $latency ms||--server $server --setup single --card-latency $latency|near|card:speakers|9"
      "$label zones, platform_1, card $latency ms||--server $server --setup zones --card-latency $latency|near|card:platform_1|9|converts"
    )
  done
done
# Item 10 on the shipped PulseAudio station (combined sink over tunnels,
# which resample: "converts") feeding 1, 2, 4 and 8 PulseAudio rooms, each
# room's output a virtual card of 30 ms; a short run takes 2 rooms.
room_counts=(1 2 4 8)
[ ${#short[@]} -eq 0 ] || room_counts=(2)
for rooms in "${room_counts[@]}"; do
  named="$rooms rooms"
  [ "$rooms" != 1 ] || named="1 room"
  setups+=("PulseAudio station, $named, cards 30 ms||--server pulseaudio --without-shm --setup rooms --rooms $rooms --card-latency 30|near|station|10|converts")
done
export TALVENOR_VIRTUAL_CARD=$build/tests/virtual_card/libasound_module_pcm_virtual_card.so

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-bench.XXXXXX")
servers=()
stop_servers() {
  local dir
  # The player's server before the far one it may forward to.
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
  for dir in "$2"/setup*/near "$2"/setup*/far; do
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
  IFS='|' read -r name far_options options listener monitor only converts <<<"$setup"
  n=$((n + 1))
  only=$(wanted_of "$only")
  [ -n "$only" ] || continue
  ran=$((ran + 1))
  dir="$work/setup$n"
  far="$dir/far"
  mkdir -p "$dir"
  if [ -n "$far_options" ]; then
    if ! start_server "$far" "$far_options"; then
      echo "$name: the far server did not start; not measured." >> "$out"
      failed=1
      stop_servers
      continue
    fi
    # The runtime folder that far/run names: a socket's path has room
    # for 108 bytes only.
    far_socket=unix:$(readlink "$far/run")/pulse/native
    options=${options//\{far\}/$far_socket}
    options=${options//\{far-cookie\}/$far/home/.config/pulse/cookie}
    [ ! -f "$far/tcp-port" ] || options=${options//\{far-tcp\}/tcp:127.0.0.1:$(cat "$far/tcp-port")}
  fi
  if ! start_server "$dir/near" "$options"; then
    echo "$name: the server did not start; not measured." >> "$out"
    failed=1
    stop_servers
    continue
  fi
  monitor_server=
  [ "$listener" != far ] || monitor_server=$far_socket
  heard=(--monitor "$monitor")
  [ "${monitor#card:}" = "$monitor" ] || heard=(--card "$dir/near/cards/${monitor#card:}")
  [ "$monitor" != station ] || heard=(--station "$dir/near")
  # PulseAudio's combined sink reports its zones' latency only once its
  # rate adjustments settle, 2.5 to 4 s after it is loaded (README); a
  # station's rooms come in step at its first adjustment, 10 s after.
  case "$name" in
  "PulseAudio zones, platform_1, card"*) sleep 5 ;;
  "PulseAudio station"*) sleep 12 ;;
  esac
  pids=()
  while IFS= read -r file; do pids+=(--server-pids "$file"); done < <(find "$dir" -name pids)
  mkdir -p "$work/run$n"
  if ! (
    eval "$(cat "$dir/near.env")"
    "$build/bench/player_bench" --player "$player" "${pids[@]}" \
      --work "$work/run$n" --setup "$name" --monitor-server "$monitor_server" \
      "${heard[@]}" --only "$only" ${converts:+--converted} "${short[@]}"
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
if [ "$ran" = 0 ] && [ -z "$(wanted_of 7)" ]; then
  echo "No benchmark numbered $wanted." >> "$out"
  failed=1
fi

echo "| Benchmark | Runs (ours + baseline) | Ours: median | Ours: p95 | Baseline | Baseline: median | Baseline: p95 | Ratio ours/baseline | Goal |"
echo "|---|---|---|---|---|---|---|---|---|"
# By benchmark number, the setups in their order within each.
grep '^|' "$out" | awk '{ n = $2; sub(/\.$/, "", n); print n "\t" $0 }' | sort -s -n -k1,1 | cut -f2- || true
echo
grep -v '^|' "$out" | sed 's/^/- /' || true
exit "$failed"
