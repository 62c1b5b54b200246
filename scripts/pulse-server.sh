#!/bin/bash
# Starts or stops a private PulseAudio daemon with the announcement sink.
#   pulse-server.sh start DIR [--without-sink]
#                               prints the environment to use it (eval-able);
#                               --without-sink leaves the announcement sink out
#   pulse-server.sh stop DIR
# DIR holds the daemon's runtime directory, home, log and pid; clients reach
# the daemon with XDG_RUNTIME_DIR=DIR/run (printed by start).
set -euo pipefail

action=${1:?usage: pulse-server.sh start|stop DIR}
dir=${2:?usage: pulse-server.sh start|stop DIR}
sink=talvenor_announcement
[ "${3:-}" = --without-sink ] && sink=

stop_server() {
  if [ -f "$dir/pid" ]; then
    local pid
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}

case "$action" in
start)
  # A daemon left behind in this directory by an interrupted run would
  # answer in place of the new one.
  stop_server
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run"
  dir=$(cd "$dir" && pwd)
  echo "load-module module-native-protocol-unix" > "$dir/server.pa"
  [ -n "$sink" ] && echo "load-module module-null-sink sink_name=$sink format=s16le rate=48000 channels=2 norewinds=1" >> "$dir/server.pa"
  # No config files of the machine's: only the modules above. Audio goes
  # over the socket: with shared memory the daemon can abort when a client
  # leaves while its blocks are still queued.
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home" \
    setsid pulseaudio -n -F "$dir/server.pa" --exit-idle-time=-1 --daemonize=no \
      --use-pid-file=no --disable-shm=yes --log-target=file:"$dir/server.log" \
      </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/pid"
  for _ in $(seq 100); do
    if [ -S "$dir/run/pulse/native" ] &&
       sinks=$(XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" pactl list short sinks 2>/dev/null) &&
       { [ -z "$sink" ] || grep -q "$sink" <<<"$sinks"; }; then
      echo "export XDG_RUNTIME_DIR='$dir/run' HOME='$dir/home'"
      exit 0
    fi
    sleep 0.1
  done
  echo "pulse-server.sh: the sound server did not start; see $dir/server.log" >&2
  kill "$(cat "$dir/pid")" 2>/dev/null || true
  exit 1
  ;;
stop)
  stop_server
  ;;
*)
  echo "usage: pulse-server.sh start|stop DIR" >&2
  exit 2
  ;;
esac
