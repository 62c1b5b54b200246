#!/bin/bash
# Starts or stops a private PulseAudio-protocol sound server with the
# announcement sink: a PulseAudio daemon, or PipeWire with its PulseAudio
# server and session manager on a private session bus.
#   sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink]
#                             [--without-shm] [--tcp PORT|auto]
#                             [--tunnel SERVER SINK [--tunnel-latency MS]]
#       prints the environment that reaches it (eval-able). The server comes
#       from --server, else from TALVENOR_SOUND_SERVER, else pulseaudio.
#       --without-sink leaves the announcement sink out. --without-shm has
#       a PulseAudio daemon take audio over its socket only (the default is
#       shared memory); PipeWire ignores it.
#       --tcp also serves the native protocol on 127.0.0.1, to loopback peers
#       only; "auto" picks a free port. The port is written to DIR/tcp-port.
#       --tunnel makes the announcement sink a tunnel to the sink SINK of the
#       server at SERVER (e.g. tcp:127.0.0.1:4713), in the clip format:
#       module-tunnel-sink-new on PulseAudio, whose latency follows what its
#       streams ask for; PipeWire's tunnel keeps its own latency.
#       --tunnel-latency fixes the tunnel's latency: on PulseAudio that takes
#       module-tunnel-sink instead, the tunnel module with a fixed latency.
#   sound-server.sh stop DIR
# DIR holds the server's runtime directory, home, logs and pids: DIR/pid is
# the process that speaks the protocol, DIR/pids every process of the
# server, in start order. With TALVENOR_SOUND_SERVER_LOGS set to a directory,
# stop first copies the server's logs there.
set -euo pipefail

usage() {
  echo "usage: sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink] [--without-shm]" >&2
  echo "                                 [--tcp PORT|auto]" >&2
  echo "                                 [--tunnel SERVER SINK [--tunnel-latency MS]]" >&2
  echo "       sound-server.sh stop DIR" >&2
  exit 2
}

action=${1:-}
dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || usage
shift 2
server=${TALVENOR_SOUND_SERVER:-pulseaudio}
sink=talvenor_announcement
shm=
tcp_port=
tunnel_server=
tunnel_sink=
tunnel_latency=
while [ $# -gt 0 ]; do
  case "$1" in
  --server) server=${2:-}; shift 2 ;;
  --without-sink) sink=; shift ;;
  --without-shm) shm=off; shift ;;
  --tcp) tcp_port=${2:-}; shift 2 ;;
  --tunnel) [ $# -ge 3 ] || usage; tunnel_server=$2; tunnel_sink=$3; shift 3 ;;
  --tunnel-latency) tunnel_latency=${2:-}; shift 2 ;;
  *) usage ;;
  esac
done
case "$server" in pulseaudio|pipewire) ;; *) usage ;; esac
case "$tcp_port" in ''|auto|[0-9]*) ;; *) usage ;; esac
case "$tunnel_latency" in ''|[0-9]*) ;; *) usage ;; esac
[ -z "$tunnel_latency" ] || [ -n "$tunnel_server" ] || usage
[ -z "$tunnel_server" ] || [ -n "$sink" ] || usage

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
  client_env pactl list short sinks 2>/dev/null | cut -f2 | grep -qx "$sink"
}

# The announcement sink's module and arguments, for either server.
announcement_sink() {
  local format="format=s16le rate=48000 channels=2"
  if [ -z "$tunnel_server" ]; then
    local extra=
    [ "$server" = pulseaudio ] && extra=" norewinds=1"
    echo "module-null-sink sink_name=$sink $format$extra"
  elif [ "$server" = pipewire ]; then
    echo "module-tunnel-sink sink_name=$sink server=$tunnel_server sink=$tunnel_sink $format${tunnel_latency:+ latency_msec=$tunnel_latency}"
  elif [ -n "$tunnel_latency" ]; then
    echo "module-tunnel-sink sink_name=$sink server=$tunnel_server sink=$tunnel_sink $format latency_msec=$tunnel_latency"
  else
    echo "module-tunnel-sink-new sink_name=$sink server=$tunnel_server sink=$tunnel_sink $format"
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
  {
    echo "load-module module-native-protocol-unix"
    [ -z "$sink" ] || echo "load-module $(announcement_sink)"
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
  # machine's desktop, if any, out of it.
  local bus
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  sed -n 2p <<<"$bus" >> "$dir/pids"
  local -a env=(env -u PULSE_SERVER -u PIPEWIRE_REMOTE HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config"
                DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")")
  spawn pipewire "${env[@]}" pipewire
  wait_until test -S "$dir/run/pipewire-0"
  spawn wireplumber "${env[@]}" wireplumber
  spawn pipewire-pulse "${env[@]}" pipewire-pulse
  tail -n1 "$dir/pids" > "$dir/pid"
  wait_until client_env pactl info || return 1
  if [ -n "$sink" ]; then
    # shellcheck disable=SC2046  # the module's arguments are words
    client_env pactl load-module $(announcement_sink) >/dev/null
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
  if "start_$server" && wait_until client_env pactl info &&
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
