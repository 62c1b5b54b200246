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
# When any step of start fails, start says which on standard error, stops
# every process it started and exits with status 1. stop signals only
# processes that are still the ones start recorded (DIR/started), never one
# that has since been given the pid of a process that ended.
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
  rm -f "$dir/started" "$dir/pids" "$dir/pid" "$dir/tcp-port"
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
  local step="opening the TCP listener on 127.0.0.1" port candidates
  if [ "$tcp_port" = auto ]; then
    candidates=$(seq $((20000 + ($$ * 7919) % 40000)) $((20000 + ($$ * 7919) % 40000 + 49)))
  else
    candidates=$tcp_port
  fi
  for port in $candidates; do
    echo "+ pactl load-module module-native-protocol-tcp port=$port" >> "$dir/steps.log"
    if client_env pactl load-module module-native-protocol-tcp port="$port" listen=127.0.0.1 \
         auth-ip-acl=127.0.0.1 >>"$dir/steps.log" 2>&1; then
      echo "$port" > "$dir/tcp-port"
      return 0
    fi
  done
  fail "$step" "no port of ${candidates%%$'\n'*}..${candidates##*$'\n'} taken$(log_end steps)"
}

## The servers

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
  rm -rf "$dir/home/.config/pipewire"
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
  if [ -n "$own_sink" ]; then
    local module
    module=$(own_announcement_sink)
    # shellcheck disable=SC2086
    run_step "loading ${module%% *} for the announcement sink" client_env pactl load-module $module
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
  : > "$dir/started"
  : > "$dir/steps.log"
  # Whatever ends start before it succeeds stops what it started.
  trap stop_server EXIT
  trap 'exit 1' HUP INT TERM
  write_cards
  "start_$server"
  [ -z "$sink" ] || wait_step "waiting for the sink $sink" has_sink
  [ -z "$tcp_port" ] || serve_tcp
  check_running
  trap - EXIT HUP INT TERM
  printf 'export XDG_RUNTIME_DIR=%q HOME=%q\n' "$dir/run" "$dir/home"
  ;;
stop)
  dir=$(cd "$dir" 2>/dev/null && pwd) || exit 0
  stop_server
  ;;
*)
  usage
  ;;
esac
