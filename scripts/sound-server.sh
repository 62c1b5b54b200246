#!/bin/bash
# Starts or stops a private PulseAudio-protocol sound server with the
# announcement sink: a PulseAudio daemon, or PipeWire with its PulseAudio
# server and session manager on a private session bus.
#   sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink]
#                             [--tcp PORT]
#       prints the environment that reaches it (eval-able). The server comes
#       from --server, else from TALVENOR_SOUND_SERVER, else pulseaudio.
#       --without-sink leaves the announcement sink out; --tcp PORT also
#       serves the native protocol on 127.0.0.1:PORT, to loopback peers only.
#   sound-server.sh stop DIR
# DIR holds the server's runtime directory, home, logs and pids: DIR/pid is
# the process that speaks the protocol, DIR/pids every process of the
# server, in start order.
set -euo pipefail

usage() {
  echo "usage: sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink] [--tcp PORT]" >&2
  echo "       sound-server.sh stop DIR" >&2
  exit 2
}

action=${1:-}
dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || usage
shift 2
server=${TALVENOR_SOUND_SERVER:-pulseaudio}
sink=talvenor_announcement
tcp_port=
while [ $# -gt 0 ]; do
  case "$1" in
  --server) server=${2:-}; shift 2 ;;
  --without-sink) sink=; shift ;;
  --tcp) tcp_port=${2:-}; shift 2 ;;
  *) usage ;;
  esac
done
case "$server" in pulseaudio|pipewire) ;; *) usage ;; esac
case "$tcp_port" in ''|[0-9]*) ;; *) usage ;; esac

stop_server() {
  [ -f "$dir/pids" ] || return 0
  local pids pid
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
  rm -f "$dir/pids" "$dir/pid"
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

start_pulseaudio() {
  {
    echo "load-module module-native-protocol-unix"
    [ -z "$sink" ] || echo "load-module module-null-sink sink_name=$sink format=s16le rate=48000 channels=2 norewinds=1"
    [ -z "$tcp_port" ] || echo "load-module module-native-protocol-tcp port=$tcp_port listen=127.0.0.1 auth-ip-acl=127.0.0.1"
  } > "$dir/server.pa"
  # No configuration of the machine's: only the modules above, and the
  # daemon's defaults otherwise.
  spawn server env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    pulseaudio -n -F "$dir/server.pa" --exit-idle-time=-1 --daemonize=no --use-pid-file=no \
    --log-target=stderr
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
    client_env pactl load-module module-null-sink sink_name="$sink" format=s16le rate=48000 channels=2 >/dev/null
  fi
  if [ -n "$tcp_port" ]; then
    client_env pactl load-module module-native-protocol-tcp port="$tcp_port" listen=127.0.0.1 \
      auth-ip-acl=127.0.0.1 >/dev/null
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
  if "start_$server" && wait_until client_env pactl info && { [ -z "$sink" ] || wait_until has_sink; }; then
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
