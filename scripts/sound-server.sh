#!/bin/bash
# Starts or stops a private PulseAudio-protocol sound server with the
# announcement sink: a PulseAudio daemon, or PipeWire with its PulseAudio
# server and session manager on a private session bus.
#   sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink]
#                             [--setup single|zones] [--outputs NAME[,NAME...]]
#                             [--load FILE] [--without-shm] [--tcp PORT|auto]
#                             [--tunnel SERVER SINK [--tunnel-latency MS]]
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
#       --setup loads a setup shipped in config/ with its stand-in outputs:
#         single is talvenor-announcement on "speakers" (and "speakers_2",
#         not the default), zones is talvenor-announcement-zones on
#         "platform_1" and "platform_2";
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
#         off by PPM (+ fast), as a second card's crystal is. The plugin is
#         TALVENOR_VIRTUAL_CARD, else build/tests/virtual_card's.
#       --without-shm has a PulseAudio daemon take audio over its socket only
#       (the default is shared memory); PipeWire ignores it.
#       --tcp also serves the native protocol on 127.0.0.1, to loopback peers
#       only; "auto" picks a free port. The port is written to DIR/tcp-port.
#   sound-server.sh stop DIR
# DIR holds the server's runtime directory, home, logs and pids: DIR/pid is
# the process that speaks the protocol, DIR/pids every process of the
# server, in start order. With TALVENOR_SOUND_SERVER_LOGS set to a directory,
# stop first copies the server's logs there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink]" >&2
  echo "         [--setup single|zones] [--outputs NAME[,NAME...]] [--load FILE]" >&2
  echo "         [--without-shm] [--tcp PORT|auto] [--tunnel SERVER SINK [--tunnel-latency MS]]" >&2
  echo "         [--card-latency MS [--card-drift PPM]]" >&2
  echo "       sound-server.sh stop DIR" >&2
  exit 2
}

action=${1:-}
dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || usage
shift 2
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
  --card-latency) card_latency=$2; shift 2 ;;
  --card-drift) card_drift=$2; shift 2 ;;
  *) usage ;;
  esac
done
case "$server" in pulseaudio|pipewire) ;; *) usage ;; esac
case "$tcp_port" in ''|auto|[0-9]*) ;; *) usage ;; esac
case "$tunnel_latency" in ''|[0-9]*) ;; *) usage ;; esac
[ -z "$tunnel_latency" ] || [ -n "$tunnel_server" ] || usage
case "$card_latency" in ''|[0-9]*) ;; *) usage ;; esac
[[ "$card_drift" =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || usage
card_plugin=${TALVENOR_VIRTUAL_CARD:-$root/build/tests/virtual_card/libasound_module_pcm_virtual_card.so}
extension=pa
[ "$server" = pulseaudio ] || extension=conf
case "$setup" in
'') ;;
single) outputs=(speakers speakers_2)
        load=$root/config/$server/talvenor-announcement.$extension ;;
zones) outputs=(platform_1 platform_2)
       load=$root/config/$server/talvenor-announcement-zones.$extension ;;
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

stop_server() {
  [ -f "$dir/pids" ] || return 0
  local pids pid log
  if [ -n "${TALVENOR_SOUND_SERVER_LOGS:-}" ]; then
    for log in "$dir"/*.log; do
      [ -f "$log" ] && cp "$log" "$TALVENOR_SOUND_SERVER_LOGS/$(date +%s%N)-$$-$(basename "$log")"
    done
  fi
  # Last started first: the protocol server before the graph it uses.
  pids=$(tac "$dir/pids")
  for pid in $pids; do
    kill -CONT "$pid" 2>/dev/null || true  # a frozen process takes no TERM
    kill "$pid" 2>/dev/null || true
  done
  for pid in $pids; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pids" "$dir/pid" "$dir/tcp-port"
}

# Starts a process of the server in its own session, with its output in
# DIR/NAME.log, and records its pid.
spawn() {  # spawn NAME COMMAND...
  local name=$1; shift
  setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo $! >> "$dir/pids"
}

client_env() {
  env -u PULSE_SERVER XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" "$@"
}

wait_until() {  # wait_until COMMAND...: up to 10 s
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

has_sink() {
  client_sink_exists "$sink"
}

client_sink_exists() {  # client_sink_exists NAME
  client_env pactl list short sinks 2>/dev/null | cut -f2 | grep -qx "$1"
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
  [ -f "$card_plugin" ] || { echo "sound-server.sh: no virtual card plugin at $card_plugin" >&2; return 1; }
  mkdir -p "$dir/cards"
  local output drift=0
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

# The announcement sink of this script's: a null sink or a tunnel.
own_announcement_sink() {
  local format="format=s16le rate=48000 channels=2"
  if [ -z "$tunnel_server" ]; then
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
  local port candidates
  if [ "$tcp_port" = auto ]; then
    candidates=$(seq $((20000 + ($$ * 7919) % 40000)) $((20000 + ($$ * 7919) % 40000 + 49)))
  else
    candidates=$tcp_port
  fi
  for port in $candidates; do
    if client_env pactl load-module module-native-protocol-tcp port="$port" listen=127.0.0.1 \
         auth-ip-acl=127.0.0.1 >/dev/null 2>&1; then
      echo "$port" > "$dir/tcp-port"
      return 0
    fi
  done
  echo "sound-server.sh: no free TCP port among $(echo $candidates | cut -d' ' -f1)..." >&2
  return 1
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
    [ -z "$own_sink" ] || echo "load-module $(own_announcement_sink)"
    [ -z "$load" ] || echo ".include $load"
  } > "$dir/server.pa"
  # No configuration of the machine's: only the modules above, and the
  # daemon's defaults otherwise.
  spawn server env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    pulseaudio -n -F "$dir/server.pa" --exit-idle-time=-1 --daemonize=no --use-pid-file=no \
    --log-target=stderr ${shm:+--disable-shm=yes}
  tail -n1 "$dir/pids" > "$dir/pid"
}

start_pipewire() {
  # The session manager needs a session bus; a private one keeps the
  # machine's desktop, if any, out of it. Its socket lives in the server's
  # directory, so nothing is left in /tmp after stop.
  local bus
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$dir/run/bus")
  sed -n 2p <<<"$bus" >> "$dir/pids"
  local -a env=(env -u PULSE_SERVER -u PIPEWIRE_REMOTE HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config"
                DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")")
  # A user's fragment goes where PipeWire reads it at start; one that an
  # earlier start in this directory left there would be read as well.
  rm -rf "$dir/home/.config/pipewire"
  mkdir -p "$dir/home/.config/pipewire/pipewire.conf.d"
  [ -z "$load" ] || cp "$load" "$dir/home/.config/pipewire/pipewire.conf.d/"
  if [ -n "$card_latency" ] && [ ${#outputs[@]} -gt 0 ]; then
    pipewire_cards > "$dir/home/.config/pipewire/pipewire.conf.d/00-virtual-cards.conf"
  fi
  spawn pipewire "${env[@]}" pipewire
  wait_until test -S "$dir/run/pipewire-0"
  spawn wireplumber "${env[@]}" wireplumber
  spawn pipewire-pulse "${env[@]}" pipewire-pulse
  tail -n1 "$dir/pids" > "$dir/pid"
  wait_until client_env pactl info || return 1
  local output
  for output in "${outputs[@]}"; do
    if [ -n "$card_latency" ]; then
      wait_until client_sink_exists "$output" || return 1
    else
      # shellcheck disable=SC2046  # the module's arguments are words
      client_env pactl load-module $(null_sink "$output") >/dev/null
    fi
  done
  [ ${#outputs[@]} -eq 0 ] || client_env pactl set-default-sink "${outputs[0]}"
  if [ -n "$own_sink" ]; then
    # shellcheck disable=SC2046
    client_env pactl load-module $(own_announcement_sink) >/dev/null
  fi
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
  if write_cards && "start_$server" && wait_until client_env pactl info &&
     { [ -z "$sink" ] || wait_until has_sink; } && { [ -z "$tcp_port" ] || serve_tcp; }; then
    echo "export XDG_RUNTIME_DIR='$dir/run' HOME='$dir/home'"
    exit 0
  fi
  echo "sound-server.sh: the $server server did not start; see the logs in $dir" >&2
  stop_server
  exit 1
  ;;
stop)
  stop_server
  ;;
*)
  usage
  ;;
esac
