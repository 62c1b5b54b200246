#!/bin/bash
# Starts or stops a private PulseAudio-protocol sound server with the
# announcement sink: a PulseAudio daemon, or PipeWire with its PulseAudio
# server and session manager on a private session bus.
#   sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink]
#                             [--setup single|zones] [--outputs NAME[,NAME...]]
#                             [--load FILE] [--without-shm] [--tcp PORT|auto]
#                             [--tunnel SERVER SINK [--tunnel-latency MS]]
#                             [--setup rooms --rooms N [--engine tunnel|snapcast|rtp|roc]
#                                            [--room-server pulseaudio|pipewire]]
#                             [--card-latency MS [--card-drift PPM]]
#       prints the environment that reaches it (eval-able). The server comes
#       from --server, else from TALVENOR_SOUND_SERVER, else pulseaudio.
#       The announcement sink is a null sink, unless:
#       --without-sink leaves it out;
#       --outputs adds null sinks standing in for the machine's outputs (the
#         first one the default output) and leaves the announcement sink to
#         the file that --load names;
#       --load FILE loads a configuration file of the server's kind the way a
#         user would: PulseAudio includes it at the end of its script,
#         PipeWire reads it from its pipewire.conf.d;
#       --setup loads a setup shipped in config/ (or in TALVENOR_CONFIG_DIR,
#         a build tree's config/ made for its PipeWire) with its stand-in outputs:
#         single is talvenor-announcement on "speakers" (and "speakers_2",
#         not the default), zones is talvenor-announcement-zones on
#         "platform_1" and "platform_2";
#       --setup rooms makes it a station: N room servers, room K in
#         DIR/room_K with a null sink room_K standing in for its output,
#         serving the native protocol on 127.0.0.(K+1) to the station's
#         address 127.0.0.1 only (a PulseAudio room through
#         config/pulseaudio/talvenor-room.pa, its port in
#         DIR/room_K/tcp-port); and this server, the station's, whose
#         announcement sink sends every room what it plays, by --engine:
#         tunnel (the default) is a combined sink over one tunnel per room
#         (module-tunnel-sink: on PulseAudio as in the shipped
#         config/pulseaudio/talvenor-station-rooms.pa, elsewhere with a
#         20 ms latency; --tunnel-latency sets another);
#         snapcast is a pipe sink that a snapserver on 127.0.0.1 reads, set
#         up as scripts/snapcast/talvenor-snapserver.conf, and one snapclient
#         per room, set up as scripts/snapcast/talvenor-snapclient, that
#         plays on its room's server (on PipeWire from 1.4 on, the
#         station's sink is scripts/snapcast/talvenor-station-snapcast.conf,
#         which declares Snapcast's buffer as its latency; elsewhere
#         module-pipe-sink); rtp is a null sink whose monitor
#         module-rtp-send sends to each room's address, where
#         module-rtp-recv plays it; roc (PipeWire 1.x) is a combined sink
#         over one module-roc-sink per room, received there by
#         module-roc-sink-input. PipeWire from 0.3.71 on has the combined
#         sink delay each room to the latency of the slowest
#         (latency_compensate). The rooms' servers are of the station's
#         kind unless --room-server says otherwise. With --card-latency
#         each room's output is a virtual card, whose files are linked
#         from DIR/cards/room_K.raw and .times, and --card-drift runs
#         the last room's card off. stop stops the rooms as well.
#       --tunnel makes it a tunnel to the sink SINK of the server at SERVER
#         (e.g. tcp:127.0.0.1:4713), in the clip format: module-tunnel-sink-new
#         on PulseAudio, whose latency follows what its streams ask for;
#         PipeWire's tunnel keeps its own latency. --tunnel-latency fixes the
#         tunnel's latency: on PulseAudio that takes module-tunnel-sink, the
#         tunnel module with a fixed latency, instead.
#       --card-latency makes the stand-in outputs virtual sound cards
#         (tests/virtual_card) that the server drives through its own ALSA
#         backend: module-alsa-sink on PulseAudio, an api.alsa.pcm.sink
#         node on PipeWire. Each card's converter takes 48 kHz from the
#         buffer the server sets up, and each frame leaves it MS
#         milliseconds later, which the card counts in the delay it reports
#         (PulseAudio reads it there; PipeWire's node states it).
#         What left card NAME is in DIR/cards/NAME.raw (48 kHz s16le
#         stereo), and DIR/cards/NAME.times has a line "FRAME MONOTONIC_NS"
#         at least every 10 ms of it: when frame FRAME of NAME.raw left the
#         card, on CLOCK_MONOTONIC. The cards' monitors record as the null
#         sinks' do. --card-drift runs the clock of every card but the first
#         off by PPM (+ fast), as a second card's crystal is, or of the only
#         one against the machine's clock. The plugin is
#         TALVENOR_VIRTUAL_CARD, else build/tests/virtual_card's.
#       --without-shm has a PulseAudio daemon take audio over its socket only
#       (the default is shared memory); PipeWire ignores it.
#       --tcp also serves the native protocol on 127.0.0.1 (or the loopback
#       address --tcp-address names), to peers at 127.0.0.1 only; "auto"
#       picks a free port. The port is written to DIR/tcp-port.
#   sound-server.sh restart-room DIR K
#       starts room K of the station in DIR again as start started it, on
#       the same port (after its server was lost, as a room's machine
#       restarts); the station's tunnel to it is not loaded again.
#   sound-server.sh stop DIR
# DIR holds the server's runtime directory, home, logs and pids: DIR/pid is
# the process that speaks the protocol, DIR/pids every process of the
# server, in start order. With TALVENOR_SOUND_SERVER_LOGS set to a directory,
# stop first copies the server's logs there.
# When any step of start fails, start says which on standard error, stops
# every process it started and exits with status 1. stop signals only
# processes that are still the ones start recorded (DIR/started), never one
# that has since been given the pid of a process that ended.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink]" >&2
  echo "         [--setup single|zones] [--outputs NAME[,NAME...]] [--load FILE]" >&2
  echo "         [--without-shm] [--tcp PORT|auto [--tcp-address 127.X.Y.Z]]" >&2
  echo "         [--tunnel SERVER SINK [--tunnel-latency MS]]" >&2
  echo "         [--card-latency MS [--card-drift PPM]]" >&2
  echo "         [--setup rooms --rooms N [--engine NAME] [--room-server pulseaudio|pipewire]]" >&2
  echo "       sound-server.sh restart-room DIR K" >&2
  echo "       sound-server.sh stop DIR" >&2
  exit 2
}

action=${1:-}
dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || usage
shift 2
restarted_room=
if [ "$action" = restart-room ]; then
  # The station's room as it was started: by the station's options.
  [ $# -eq 1 ] && [[ "$1" =~ ^[1-9][0-9]*$ ]] && [ -f "$dir/options" ] || usage
  restarted_room=$1
  mapfile -d '' -t options < "$dir/options"
  set -- "${options[@]}"
fi
options=("$@")
server=${TALVENOR_SOUND_SERVER:-pulseaudio}
sink=talvenor_announcement
setup=
outputs=()
load=
shm=
tcp_port=
tunnel_server=
tunnel_sink=
tunnel_latency=
tcp_address=127.0.0.1
rooms=
engine=tunnel
room_server=
card_latency=
card_drift=0
while [ $# -gt 0 ]; do
  case "$1" in
  --without-sink) sink=; shift; continue ;;
  --without-shm) shm=off; shift; continue ;;
  esac
  [ $# -ge 2 ] || usage
  case "$1" in
  --server) server=$2; shift 2 ;;
  --setup) setup=$2; shift 2 ;;
  --outputs) IFS=, read -ra outputs <<<"$2"; shift 2 ;;
  --load) load=$(realpath -m "$2"); shift 2 ;;
  --tcp) tcp_port=$2; shift 2 ;;
  --tunnel) [ $# -ge 3 ] || usage; tunnel_server=$2; tunnel_sink=$3; shift 3 ;;
  --tunnel-latency) tunnel_latency=$2; shift 2 ;;
  --tcp-address) tcp_address=$2; shift 2 ;;
  --rooms) rooms=$2; shift 2 ;;
  --engine) engine=$2; shift 2 ;;
  --room-server) room_server=$2; shift 2 ;;
  --card-latency) card_latency=$2; shift 2 ;;
  --card-drift) card_drift=$2; shift 2 ;;
  *) usage ;;
  esac
done
case "$server" in pulseaudio|pipewire) ;; *) usage ;; esac
room_server=${room_server:-$server}
case "$room_server" in pulseaudio|pipewire) ;; *) usage ;; esac
case "$tcp_port" in ''|auto|[0-9]*) ;; *) usage ;; esac
case "$tunnel_latency" in ''|[0-9]*) ;; *) usage ;; esac
[[ "$tcp_address" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || usage
case "$engine" in tunnel|snapcast|rtp|roc) ;; *) usage ;; esac
# Rooms' addresses run from 127.0.0.2 up.
case "$rooms" in '') ;; [1-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-3]) ;; *) usage ;; esac
[ "$setup" = rooms ] || { [ -z "$rooms" ] && [ "$engine" = tunnel ]; } || usage
[ -z "$tunnel_latency" ] || [ -n "$tunnel_server" ] || [ "$setup" = rooms ] || usage
case "$card_latency" in ''|[0-9]*) ;; *) usage ;; esac
[[ "$card_drift" =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || usage
card_plugin=${TALVENOR_VIRTUAL_CARD:-$root/build/tests/virtual_card/libasound_module_pcm_virtual_card.so}
extension=pa
[ "$server" = pulseaudio ] || extension=conf
config=${TALVENOR_CONFIG_DIR:-$root/config}
case "$setup" in
'') ;;
single) outputs=(speakers speakers_2)
        load=$config/$server/talvenor-announcement.$extension ;;
zones) outputs=(platform_1 platform_2)
       load=$config/$server/talvenor-announcement-zones.$extension ;;
rooms) [ -n "$rooms" ] && [ -z "$tunnel_server" ] && [ -n "$sink" ] && [ ${#outputs[@]} -eq 0 ] &&
         [ -z "$load" ] || usage ;;
*) usage ;;
esac
[ -z "$load" ] || [ -f "$load" ] || usage
# A tunnel is an announcement sink of this script's; it cannot be had
# together with one from a file, or without one.
[ -z "$tunnel_server" ] || { [ -z "$load" ] && [ -n "$sink" ]; } || usage
# The announcement sink comes from the loaded file, if any; otherwise it
# is one of this script's, unless stand-in outputs leave it out.
own_sink=
if [ -z "$load" ] && [ ${#outputs[@]} -eq 0 ]; then
  own_sink=$sink
elif [ -z "$load" ]; then
  sink=
fi

## The server's processes
# DIR/started has one line per process, "PID START NAME", in start order:
# START is the process's start time, which tells it apart from a later
# process that the system gave the same pid; NAME is its log's name.

# Prints the start time of process PID (clock ticks after boot) and its
# state letter; fails when there is no such process.
process_stat() {  # process_stat PID
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name, in parentheses, may hold spaces.
  read -ra stat <<<"${stat##*) }"
  echo "${stat[19]} ${stat[0]}"
}

# Succeeds when PID is still the process that started at START.
same_process() {  # same_process PID START
  local now
  now=$(process_stat "$1") || return 1
  [ "${now% *}" = "$2" ]
}

# Succeeds when PID is still that process and has not ended.
running() {  # running PID START
  local now
  now=$(process_stat "$1") || return 1
  [ "${now% *}" = "$2" ] && [ "${now#* }" != Z ] && [ "${now#* }" != X ]
}

stop_server() {
  local log pid since name
  if [ -f "$dir/started" ] && [ -n "${TALVENOR_SOUND_SERVER_LOGS:-}" ]; then
    for log in "$dir"/*.log; do
      [ -f "$log" ] && cp "$log" "$TALVENOR_SOUND_SERVER_LOGS/$(date +%s%N)-$$-$(basename "$log")"
    done
  fi
  if [ -f "$dir/started" ]; then
    # Last started first: the protocol server before the graph it uses.
    while read -r pid since name; do
      same_process "$pid" "$since" || continue
      kill -CONT "$pid" 2>/dev/null || true  # a frozen process takes no TERM
      kill "$pid" 2>/dev/null || true
    done < <(tac "$dir/started")
    while read -r pid since name; do
      for _ in $(seq 50); do running "$pid" "$since" || break; sleep 0.1; done
      if same_process "$pid" "$since"; then kill -9 "$pid" 2>/dev/null || true; fi
    done < <(tac "$dir/started")
  fi
  # The rooms after the station, whose tunnels or clients use them.
  if [ -f "$dir/rooms" ]; then
    local room
    while read -r room; do "$0" stop "$room" || true; done < "$dir/rooms"
  fi
  rm -f "$dir/started" "$dir/pids" "$dir/pid" "$dir/tcp-port" "$dir/rooms" "$dir/snapserver-port" "$dir/options"
}

# The step that started each process of this start, by the process's name.
declare -A started_by=()

# Notes process PID, named NAME, as one of the server's, started by STEP.
# Fails when it has already ended.
record() {  # record STEP PID NAME
  local stat
  stat=$(process_stat "$2") || return 1
  echo "$2" >> "$dir/pids"
  echo "$2 ${stat% *} $3" >> "$dir/started"
  started_by[$3]=$1
}

## Steps of start
# Each step either succeeds or calls fail, which ends the script; the EXIT
# trap of start then stops what it started. Steps check their commands
# themselves rather than leave that to set -e, which the shell switches off
# inside conditions and in functions called from them.

fail() {  # fail STEP DETAIL
  echo "sound-server.sh: $server: $1 failed (logs in $dir): $2" >&2
  exit 1
}

# The last lines of DIR/NAME.log, indented, to quote in a failure.
log_end() {  # log_end NAME
  [ -s "$dir/$1.log" ] || { echo " (its log $dir/$1.log is empty)"; return 0; }
  echo "; $dir/$1.log ends:"
  tail -n 5 "$dir/$1.log" | sed 's/^/    /'
}

# Fails the step that started a process of the server when the process
# has ended.
check_running() {
  local pid since name
  while read -r pid since name; do
    running "$pid" "$since" || fail "${started_by[$name]}" "$name ended$(log_end "$name")"
  done < "$dir/started"
}

# Runs COMMAND for STEP, with its output in DIR/steps.log.
run_step() {  # run_step STEP COMMAND...
  local step=$1; shift
  echo "+ $*" >> "$dir/steps.log"
  "$@" >> "$dir/steps.log" 2>&1 || fail "$step" "status $?$(log_end steps)"
}

# Starts a process of the server in its own session, with its output in
# DIR/NAME.log, and records it.
spawn() {  # spawn STEP NAME COMMAND...
  local step=$1 name=$2; shift 2
  setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  record "$step" $! "$name" || fail "$step" "$name ended at once$(log_end "$name")"
  # Its end is for the steps to report, not for the shell's job notices.
  disown $!
}

# Waits up to 10 s for COMMAND to succeed while every process of the server
# runs.
wait_step() {  # wait_step STEP COMMAND...
  local step=$1; shift
  for _ in $(seq 100); do
    check_running
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$step" "no answer within 10 s"
}

client_env() {
  env -u PULSE_SERVER XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" "$@"
}

# Not grep -q: under pipefail, a grep that stops reading early fails the
# command it reads from.
has_sink() {
  client_sink_exists "$sink"
}

client_sink_exists() {  # client_sink_exists NAME
  client_env pactl list short sinks | cut -f2 | grep -x "$1" >/dev/null
}

# A null sink in the clip format, so that nothing converts on its way. On
# PulseAudio with norewinds=1: one that rewinds would play again what its
# monitor already gave a recorder.
null_sink() {  # null_sink NAME: the module and its arguments
  local extra=
  [ "$server" = pulseaudio ] && extra=" norewinds=1"
  echo "module-null-sink sink_name=$1 format=s16le rate=48000 channels=2$extra"
}

# Stand-in output NAME: a null sink, or with --card-latency a virtual card
# (PulseAudio: the module and its arguments).
output_sink() {  # output_sink NAME
  if [ -z "$card_latency" ]; then
    null_sink "$1"
  else
    echo "module-alsa-sink device=virtual_card_$1 sink_name=$1 format=s16le rate=48000 channels=2"
  fi
}

# The virtual cards in the home's ALSA configuration, which libasound reads
# after the machine's; each with files emptied for this start.
write_cards() {
  rm -f "$dir/home/.asoundrc"
  [ -n "$card_latency" ] && [ ${#outputs[@]} -gt 0 ] || return 0
  [ -f "$card_plugin" ] || fail "setting up the virtual cards" "no plugin at $card_plugin"
  mkdir -p "$dir/cards"
  local output drift=0
  # A server's only card runs off by itself, against the machine's clock.
  [ ${#outputs[@]} -gt 1 ] || drift=$card_drift
  {
    echo "pcm_type.virtual_card { lib \"$card_plugin\" }"
    for output in "${outputs[@]}"; do
      : > "$dir/cards/$output.raw"
      : > "$dir/cards/$output.times"
      echo "pcm.virtual_card_$output { type virtual_card file \"$dir/cards/$output\" latency_ms $card_latency drift_ppm $drift }"
      drift=$card_drift
    done
  } > "$dir/home/.asoundrc"
}

# PipeWire's ALSA sinks on the virtual cards, as the server's configuration
# declares a card's node. PipeWire takes a card's latency from the buffer
# it sets up, not from the delay the card reports, so the node states the
# card's latency beyond its buffer, as a station states its cards'. Each
# card has a clock of its own, which PipeWire follows by resampling on the
# cards that do not drive the graph.
pipewire_cards() {
  local output
  echo "context.objects = ["
  for output in "${outputs[@]}"; do
    cat <<EOF
    {   factory = adapter
        args = {
            factory.name = api.alsa.pcm.sink
            node.name = "$output"
            node.description = "Virtual card $output"
            media.class = "Audio/Sink"
            api.alsa.path = "virtual_card_$output"
            clock.name = "api.alsa.virtual_card_$output"
            latency.internal.ns = $((card_latency * 1000000))
            audio.format = "S16LE"
            audio.rate = 48000
            audio.channels = 2
            audio.position = [ FL FR ]
        }
    }
EOF
  done
  echo "]"
}

# The announcement sink of this script's, one module with its arguments a
# line: a null sink, a tunnel, or what sends to the rooms.
own_announcement_sink() {
  local format="format=s16le rate=48000 channels=2"
  if [ "$setup" = rooms ]; then
    rooms_announcement_sink
  elif [ -z "$tunnel_server" ]; then
    null_sink "$own_sink"
  elif [ "$server" = pipewire ]; then
    echo "module-tunnel-sink sink_name=$own_sink server=$tunnel_server sink=$tunnel_sink $format${tunnel_latency:+ latency_msec=$tunnel_latency}"
  elif [ -n "$tunnel_latency" ]; then
    echo "module-tunnel-sink sink_name=$own_sink server=$tunnel_server sink=$tunnel_sink $format latency_msec=$tunnel_latency"
  else
    echo "module-tunnel-sink-new sink_name=$own_sink server=$tunnel_server sink=$tunnel_sink $format"
  fi
}

# Serves the native protocol on 127.0.0.1. The listener only takes loopback
# peers: PulseAudio admits those by address (auth-ip-acl) without asking for
# the cookie; pipewire-pulse has no address list and checks no cookie, so
# listening on the loopback address is what keeps others out there.
# "auto" tries ports from one derived from this shell's pid until one is
# free, so that servers started at the same time do not collide.
serve_tcp() {
  local step="opening the TCP listener on $tcp_address" port candidates
  if [ "$tcp_port" = auto ]; then
    candidates=$(seq $((20000 + ($$ * 7919) % 40000)) $((20000 + ($$ * 7919) % 40000 + 49)))
  else
    candidates=$tcp_port
  fi
  for port in $candidates; do
    echo "+ pactl load-module module-native-protocol-tcp port=$port" >> "$dir/steps.log"
    if client_env pactl load-module module-native-protocol-tcp port="$port" listen="$tcp_address" \
         auth-ip-acl=127.0.0.1 >>"$dir/steps.log" 2>&1; then
      echo "$port" > "$dir/tcp-port"
      return 0
    fi
  done
  fail "$step" "no port of ${candidates%%$'\n'*}..${candidates##*$'\n'} taken$(log_end steps)"
}

## The rooms
# Each room is a server of this script's in DIR/room_K, as a room's
# machine runs it: its output room_K, the native protocol on its own
# address, open to the station's address only.

room_address() { echo "127.0.0.$(($1 + 1))"; }

start_rooms() {
  local room
  for room in $(seq "$rooms"); do
    echo "$dir/room_$room" >> "$dir/rooms"
    start_room "$room"
  done
}

# Starts room ROOM's server with what it receives; with PORT, on that port
# (the one the station's tunnel names, when the room starts again).
start_room() {  # start_room ROOM [PORT]
  local room=$1 port=${2:-} room_dir=$dir/room_$1 address drift=()
  address=$(room_address "$room")
  # One room's card runs off, as one machine's crystal may.
  [ -z "$card_latency" ] || [ "$room" -ne "$rooms" ] || drift=(--card-drift "$card_drift")
  if [ "$room_server" = pulseaudio ]; then
    # The shipped room file, with this room's address and a free port,
    # and the station at 127.0.0.1.
    [ -n "$port" ] || port=$(free_port "$address") || fail "starting room $room ($room_dir)" "no free port on $address"
    sed -e "s/listen=[^ ]*/listen=$address/" -e "s/port=[0-9]*/port=$port/" \
        -e "s/auth-ip-acl=[^ ]*/auth-ip-acl=127.0.0.1/" "$config/pulseaudio/talvenor-room.pa" > "$dir/room_$room.pa"
    run_step "starting room $room ($room_dir)" "$0" start "$room_dir" --server pulseaudio \
      --outputs "room_$room" --without-sink --load "$dir/room_$room.pa" ${shm:+--without-shm} \
      ${card_latency:+--card-latency "$card_latency"} "${drift[@]}"
    echo "$port" > "$room_dir/tcp-port"
  else
    run_step "starting room $room ($room_dir)" "$0" start "$room_dir" --server "$room_server" \
      --outputs "room_$room" --tcp "${port:-auto}" --tcp-address "$address" \
      ${card_latency:+--card-latency "$card_latency"} "${drift[@]}"
  fi
  # Where restart-room finds it, whatever became of the room's directory.
  cp "$room_dir/tcp-port" "$dir/room_$room.port" || fail "starting room $room ($room_dir)" "no port recorded"
  # A room's card is one of the station's stand-in outputs.
  if [ -n "$card_latency" ]; then
    mkdir -p "$dir/cards"
    ln -sf "$room_dir/cards/room_$room.raw" "$room_dir/cards/room_$room.times" "$dir/cards/"
  fi
  # The receiver listens for the station's announcements (SAP) on the
  # room's own address, not on the multicast group it would by default.
  [ "$engine" != rtp ] || run_step "loading module-rtp-recv in room $room" room_env "$room_dir" \
    pactl load-module module-rtp-recv sink="room_$room" sap_address="$(room_address "$room")"
  [ "$engine" != roc ] || run_step "loading module-roc-sink-input in room $room" room_env "$room_dir" \
    pactl load-module module-roc-sink-input sink="room_$room" local_ip="$(room_address "$room")" \
    local_source_port=10001 local_repair_port=10002 local_control_port=10003
  return 0
}

room_env() {  # room_env ROOM_DIR COMMAND...
  local room_dir=$1; shift
  env -u PULSE_SERVER XDG_RUNTIME_DIR="$room_dir/run" HOME="$room_dir/home" "$@"
}

# The station's announcement sink, by engine.
rooms_announcement_sink() {
  local format="format=s16le rate=48000 channels=2" room slaves=
  case "$engine" in
  tunnel)
    if [ "$server" = pulseaudio ]; then
      station_file "$config/pulseaudio/talvenor-station-rooms.pa"
      return
    fi
    for room in $(seq "$rooms"); do
      echo "module-tunnel-sink sink_name=room_$room server=tcp:$(room_address "$room"):$(cat "$dir/room_$room/tcp-port") sink=room_$room $format latency_msec=${tunnel_latency:-20}"
      slaves+=${slaves:+,}room_$room
    done
    combine_sink "$slaves"
    ;;
  roc)
    for room in $(seq "$rooms"); do
      echo "module-roc-sink sink_name=room_$room remote_ip=$(room_address "$room") remote_source_port=10001 remote_repair_port=10002 remote_control_port=10003"
      slaves+=${slaves:+,}room_$room
    done
    combine_sink "$slaves"
    ;;
  snapcast)
    echo "module-pipe-sink sink_name=$own_sink file=$dir/snapfifo $format"
    ;;
  rtp)
    null_sink "$own_sink"
    for room in $(seq "$rooms"); do
      echo "module-rtp-send source=$own_sink.monitor destination_ip=$(room_address "$room") loop=0 $format"
    done
    ;;
  esac
}

# The modules of the shipped station file FILE, for this station's rooms:
# its first room's tunnel once per room, to the room's address and port,
# and its combined sink over them.
station_file() {  # station_file FILE
  local tunnel room slaves=
  tunnel=$(grep -m1 '^load-module module-tunnel-sink ' "$1") || fail "reading $1" "no tunnel in it"
  for room in $(seq "$rooms"); do
    sed -e "s/^load-module //" -e "s/sink_name=room_1 /sink_name=room_$room /" \
        -e "s/server=tcp:[^ ]*/server=tcp:$(room_address "$room"):$(cat "$dir/room_$room/tcp-port")/" \
        -e "${tunnel_latency:+s/latency_msec=[0-9]*/latency_msec=$tunnel_latency/}" <<<"$tunnel"
    slaves+=${slaves:+,}room_$room
  done
  grep -m1 '^load-module module-combine-sink ' "$1" | sed -e "s/^load-module //" -e "s/slaves=[^ ]*/slaves=$slaves/" ||
    fail "reading $1" "no combined sink in it"
}

# The announcement sink that plays on each of the sinks SLAVES (a list).
combine_sink() {  # combine_sink SLAVES
  local extra=
  [ "$server" != pipewire ] || ! pipewire_at_least 0.3.71 || extra=" latency_compensate=true"
  echo "module-combine-sink sink_name=$own_sink slaves=$1 format=s16le rate=48000 channels=2$extra"
}

pipewire_at_least() {  # pipewire_at_least VERSION
  local version
  version=$(pipewire --version | sed -n 's/^Compiled with libpipewire //p')
  [ "$(printf '%s\n%s\n' "$1" "$version" | sort -V | head -n1)" = "$1" ]
}

# Succeeds when something listens on ADDRESS (127.0.0.1 by default) at PORT.
listening() {  # listening PORT [ADDRESS]
  (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null
}

# Prints a port that nothing listens on at ADDRESS, from a range derived
# from this shell's pid and the address, so that rooms and servers started
# at the same time seldom try the same one.
free_port() {  # free_port ADDRESS
  local base port
  base=$((20000 + ($$ * 7919 + ${1##*.} * 131) % 40000))
  for port in $(seq "$base" $((base + 49))); do
    listening "$port" "$1" || { echo "$port"; return 0; }
  done
  return 1
}

# The station's sink of the shipped Snapcast setup, where PipeWire lets a
# sink declare a latency (from 1.4 on): the pipe in this station's directory.
snapcast_station_file() {
  sed "s|/run/talvenor/snapfifo|$dir/snapfifo|" "$root/scripts/snapcast/talvenor-station-snapcast.conf" > "$dir/talvenor-station-snapcast.conf" ||
    fail "writing $dir/talvenor-station-snapcast.conf" "sed failed"
  load=$dir/talvenor-station-snapcast.conf
  own_sink=
}

# Succeeds when the announcement sink declares Snapcast's buffer of the
# shipped snapserver file as its latency.
sink_declares_buffer() {
  local buffer
  buffer=$(sed -n 's/^buffer = \([0-9]*\)$/\1/p' "$root/scripts/snapcast/talvenor-snapserver.conf")
  [ -n "$buffer" ] &&
    client_env pw-cli enum-params "$sink" ProcessLatency | grep -E "^ *Long $((buffer * 1000000))$" >/dev/null
}

# A snapserver on 127.0.0.1 reading the pipe sink, and a snapclient per
# room playing on its room's server (its default sink, the room's output),
# as the shipped files set them up, on this machine's addresses and ports.
start_snapcast() {
  local port step="starting snapserver on 127.0.0.1"
  port=$(free_port 127.0.0.1) || fail "$step" "no free port"
  mkdir -p "$dir/snapserver"
  {
    sed -e "s|^bind_to_address = .*|bind_to_address = 127.0.0.1|" -e "s|^port = .*|port = $port|" \
        -e "s|/run/talvenor/snapfifo|$dir/snapfifo|" "$root/scripts/snapcast/talvenor-snapserver.conf"
    printf '\n[server]\ndatadir = %s\n\n[logging]\nsink = stderr\n' "$dir/snapserver"
  } > "$dir/snapserver.conf" || fail "$step" "writing $dir/snapserver.conf failed"
  echo "$port" > "$dir/snapserver-port"
  spawn "$step" snapserver snapserver -c "$dir/snapserver.conf"
  wait_step "$step" listening "$port"
  local room room_dir options
  options=$(sed -n 's/^SNAPCLIENT_OPTS="\(.*\)"$/\1/p' "$root/scripts/snapcast/talvenor-snapclient")
  [ -n "$options" ] || fail "reading $root/scripts/snapcast/talvenor-snapclient" "no SNAPCLIENT_OPTS in it"
  options=$(sed -e "s/--host [^ ]*/--host 127.0.0.1/" -e "s/--port [^ ]*/--port $port/" <<<"$options")
  for room in $(seq "$rooms"); do
    room_dir=$dir/room_$room
    step="starting snapclient for room $room"
    # shellcheck disable=SC2086  # the options are words, as the service passes them
    spawn "$step" "snapclient-$room" env -u PULSE_SERVER XDG_RUNTIME_DIR="$room_dir/run" HOME="$room_dir/home" \
      snapclient $options --hostID "room_$room" --logsink stderr
    wait_step "$step" room_has_stream "$room_dir"
  done
}

# Succeeds when a stream plays on the server in ROOM_DIR.
room_has_stream() {  # room_has_stream ROOM_DIR
  room_env "$1" pactl list short sink-inputs | grep . >/dev/null
}

# Waits for each room's receiver to have found the station's stream, which
# it learns of from the announcements that come every 5 s.
wait_for_receivers() {
  local room
  for room in $(seq "$rooms"); do
    wait_step "waiting for room $room to receive the station's RTP stream" room_has_stream "$dir/room_$room"
  done
}

## The servers

# Loads the announcement sink of this script's into the running server.
load_own_sink() {
  local modules module
  # A step that fails while the modules are put together has said so.
  modules=$(own_announcement_sink) || exit 1
  while read -r module; do
    # pactl joins its arguments as they are, quoted values and all.
    run_step "loading ${module%% *} for the announcement sink" client_env pactl load-module "${module%% *}" "${module#* }"
  done <<<"$modules"
}

start_pulseaudio() {
  # The loaded file comes last, as the machine's own script would include it
  # after its sound cards.
  {
    echo "load-module module-native-protocol-unix"
    local output
    for output in "${outputs[@]}"; do
      echo "load-module $(output_sink "$output")"
    done
    [ ${#outputs[@]} -eq 0 ] || echo "set-default-sink ${outputs[0]}"
    # A combined sink finds no tunnel of the same script as its output: the
    # rooms' sinks are loaded once the daemon runs.
    [ -z "$own_sink" ] || [ "$setup" = rooms ] || own_announcement_sink | sed 's/^/load-module /'
    [ -z "$load" ] || echo ".include $load"
  } > "$dir/server.pa"
  local step="starting the PulseAudio daemon with $dir/server.pa (its modules and default sink)"
  # No configuration of the machine's: only the modules above, and the
  # daemon's defaults otherwise.
  spawn "$step" server env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    pulseaudio -n -F "$dir/server.pa" --exit-idle-time=-1 --daemonize=no --use-pid-file=no \
    --log-target=stderr ${shm:+--disable-shm=yes}
  tail -n1 "$dir/pids" > "$dir/pid"
  wait_step "$step" client_env pactl info
  # The daemon runs its whole script before it answers, and goes on when a
  # line fails (a module load, the default sink); only its log tells.
  local errors
  errors=$(grep '^E: ' "$dir/server.log" || true)
  [ -z "$errors" ] || fail "$step" "the daemon logged:$(awk '{ printf "\n    %s", $0 }' <<<"$errors")"
  [ -z "$own_sink" ] || [ "$setup" != rooms ] || load_own_sink
}

# WirePlumber's client on the server; pipewire-pulse lists every client of
# the graph.
session_manager_connected() {
  client_env pactl list clients | grep -F 'application.process.binary = "wireplumber"' >/dev/null
}

start_pipewire() {
  # The session manager needs a session bus; a private one keeps the
  # machine's desktop, if any, out of it. Its socket lives in the server's
  # directory, so nothing is left in /tmp after stop.
  local bus step="starting the session bus (dbus-daemon)"
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
          --address="unix:path=$dir/run/bus" 2>"$dir/session-bus.log") ||
    fail "$step" "dbus-daemon exited with status $?$(log_end session-bus)"
  record "$step" "$(sed -n 2p <<<"$bus")" session-bus || fail "$step" "dbus-daemon ended at once$(log_end session-bus)"
  local -a env=(env -u PULSE_SERVER -u PIPEWIRE_REMOTE HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config"
                DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")")
  # A user's fragment goes where PipeWire reads it at start; one that an
  # earlier start in this directory left there would be read as well.
  rm -rf "$dir/home/.config/pipewire" "$dir/home/.config/wireplumber"
  # The session manager's own settings for a private server, which also let
  # it run where systemd does not (a chroot, a container).
  cp -r "$root/scripts/wireplumber" "$dir/home/.config/wireplumber"
  mkdir -p "$dir/home/.config/pipewire/pipewire.conf.d"
  if [ -n "$load" ]; then
    cp "$load" "$dir/home/.config/pipewire/pipewire.conf.d/" || fail "placing $load" "cp failed"
  fi
  if [ -n "$card_latency" ] && [ ${#outputs[@]} -gt 0 ]; then
    pipewire_cards > "$dir/home/.config/pipewire/pipewire.conf.d/00-virtual-cards.conf"
  fi
  step="starting PipeWire${load:+ with $load}"
  spawn "$step" pipewire "${env[@]}" pipewire
  wait_step "$step" test -S "$dir/run/pipewire-0"
  local manager="starting the session manager (WirePlumber)"
  spawn "$manager" wireplumber "${env[@]}" wireplumber
  step="starting pipewire-pulse"
  spawn "$step" pipewire-pulse "${env[@]}" pipewire-pulse
  tail -n1 "$dir/pids" > "$dir/pid"
  wait_step "$step" client_env pactl info
  # Streams stay unlinked until the session manager has joined the graph.
  wait_step "$manager" session_manager_connected
  local output
  for output in "${outputs[@]}"; do
    if [ -n "$card_latency" ]; then
      wait_step "waiting for the virtual card $output" client_sink_exists "$output"
    else
      # shellcheck disable=SC2046  # the module's arguments are words
      run_step "loading module-null-sink for the output $output" client_env pactl load-module $(null_sink "$output")
    fi
  done
  [ ${#outputs[@]} -eq 0 ] ||
    run_step "setting the default sink to ${outputs[0]}" client_env pactl set-default-sink "${outputs[0]}"
  [ -z "$own_sink" ] || load_own_sink
}

case "$action" in
start)
  # A server left behind in this directory by an interrupted run would
  # answer in place of the new one.
  stop_server
  mkdir -p "$dir/run" "$dir/home/.config"
  chmod 700 "$dir/run"
  dir=$(cd "$dir" && pwd)
  : > "$dir/pids"
  : > "$dir/started"
  : > "$dir/steps.log"
  # Whatever ends start before it succeeds stops what it started.
  trap stop_server EXIT
  trap 'exit 1' HUP INT TERM
  if [ "$setup" = rooms ]; then
    printf '%s\0' "${options[@]}" --server "$server" > "$dir/options"
    start_rooms
  fi
  [ "$setup:$engine:$server" != rooms:snapcast:pipewire ] || ! pipewire_at_least 1.4 || snapcast_station_file
  write_cards
  "start_$server"
  [ "$setup" != zones ] || run_step "offering the announcement sink on the zones (talvenor-offer-sink)" client_env "$root/station/talvenor-offer-sink" talvenor_zones
  [ -z "$sink" ] || wait_step "waiting for the sink $sink" has_sink
  [ -z "$tcp_port" ] || serve_tcp
  [ "$setup:$engine" != rooms:snapcast ] || start_snapcast
  [ "$load" != "$dir/talvenor-station-snapcast.conf" ] ||
    wait_step "declaring Snapcast's buffer as the latency of $sink" sink_declares_buffer
  [ "$setup:$engine" != rooms:rtp ] || wait_for_receivers
  check_running
  trap - EXIT HUP INT TERM
  printf 'export XDG_RUNTIME_DIR=%q HOME=%q\n' "$dir/run" "$dir/home"
  ;;
restart-room)
  dir=$(cd "$dir" && pwd)
  [ "$setup" = rooms ] && [ "$restarted_room" -le "$rooms" ] || usage
  # On the port the station's tunnel names.
  port=$(cat "$dir/room_$restarted_room.port") || fail "restarting room $restarted_room" "no port recorded"
  start_room "$restarted_room" "$port"
  ;;
stop)
  dir=$(cd "$dir" 2>/dev/null && pwd) || exit 0
  stop_server
  ;;
*)
  usage
  ;;
esac
