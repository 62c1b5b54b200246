#!/bin/bash
# One case of the sound-server script: start with one of its steps made to
# fail must exit non-zero, name the step and leave no process of its own
# behind; a start that succeeds leaves processes that stop ends; stop leaves
# alone a process that now has the pid of one of the server's.
#   sound_server_test.sh SCRIPT CASE SCRATCH_PARENT
# A step is made to fail at the narrowest point: a wrapper first on PATH in
# place of one program (one pactl command, or one of the server's
# processes), or a file to load that the server refuses.
set -euo pipefail
script=$1
case=$2
work=$(mktemp -d "$3/$case.XXXXXX")
dir=$work/server
bin=$work/bin
mkdir "$bin"
other=
cleanup() {
  "$script" stop "$dir" >/dev/null 2>&1 || true
  [ -z "$other" ] || kill "$other" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case): $*" >&2
  [ ! -s "$work/err" ] || sed 's/^/    start said: /' "$work/err" >&2
  exit 1
}

# The processes whose environment or command line names the server's
# directory: every process of the server has it in one or the other.
processes_of() {
  local p content
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != $$ ] || continue
    content=$(tr '\0' '\n' 2>/dev/null <"$p/environ"; tr '\0' '\n' 2>/dev/null <"$p/cmdline") || true
    if [[ $content == *"$dir/"* ]]; then echo "${p#/proc/}"; fi
  done
}

# wrap NAME BODY: a program NAME first on PATH that runs the shell code BODY.
wrap() {
  printf '#!/bin/sh\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}

# refuse_pactl WORDS: a pactl that refuses the commands with these words
# and runs the real one for the others.
refuse_pactl() {
  wrap pactl "case \" \$* \" in *\" $1 \"*) echo 'pactl: refused by the test' >&2; exit 1 ;; esac
exec /usr/bin/pactl \"\$@\""
}

start() {
  PATH=$bin:$PATH "$script" start "$dir" "$@" >"$work/out" 2>"$work/err"
}

# expect_failed_start TEXT OPTIONS...: start fails, its message holds TEXT.
expect_failed_start() {
  local text=$1 status=0 left
  shift
  start "$@" || status=$?
  [ "$status" -ne 0 ] || fail "start succeeded"
  grep -F -- "$text" "$work/err" >/dev/null || fail "start's message does not name \"$text\""
  [ ! -s "$work/out" ] || fail "start printed an environment: $(cat "$work/out")"
  left=$(processes_of)
  [ -z "$left" ] || fail "left running: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
}

# A server that started: the processes of its pid list are running and
# reachable through what start printed; stop ends every one of them.
expect_start_and_stop() {
  start "$@" || fail "start failed"
  local pid running
  running=$(processes_of)
  [ -s "$dir/pids" ] || fail "no pid list"
  while read -r pid; do
    grep -qx "$pid" <<<"$running" || fail "process $pid of the pid list is not running"
  done <"$dir/pids"
  (eval "$(cat "$work/out")" && pactl info >/dev/null) || fail "pactl does not reach the server"
  "$script" stop "$dir" || fail "stop failed"
  running=$(processes_of)
  [ -z "$running" ] || fail "stop left running: $(ps -o pid=,args= -p "${running//$'\n'/,}")"
}

case "$case" in
pulseaudio-daemon)
  wrap pulseaudio "echo 'pulseaudio: refused by the test' >&2; exit 1"
  expect_failed_start "starting the PulseAudio daemon" --server pulseaudio ;;
pulseaudio-module)
  printf 'load-module module-talvenor-missing\n' >"$work/missing.pa"
  expect_failed_start 'module "module-talvenor-missing"' --server pulseaudio --outputs speakers \
    --load "$work/missing.pa" ;;
pulseaudio-tcp)
  refuse_pactl "load-module module-native-protocol-tcp"
  expect_failed_start "opening the TCP listener" --server pulseaudio --tcp auto ;;
pulseaudio-sink)
  # The wait is the same on both servers, and takes its full 10 s here.
  : >"$work/empty.pa"
  expect_failed_start "waiting for the sink talvenor_announcement" --server pulseaudio \
    --outputs speakers --load "$work/empty.pa" ;;
pipewire-session-bus)
  wrap dbus-daemon "exit 1"
  expect_failed_start "starting the session bus" --server pipewire ;;
pipewire-daemon)
  # One that runs and never answers: start must end it too.
  wrap pipewire "exec sleep 60"
  expect_failed_start "starting PipeWire" --server pipewire ;;
pipewire-session-manager)
  wrap wireplumber "exit 1"
  expect_failed_start "starting the session manager" --server pipewire ;;
pipewire-pulse)
  wrap pipewire-pulse "exit 1"
  expect_failed_start "starting pipewire-pulse" --server pipewire ;;
pipewire-module)
  refuse_pactl "load-module module-null-sink"
  expect_failed_start "loading module-null-sink for the output speakers" --server pipewire --setup single ;;
pipewire-default-sink)
  refuse_pactl "set-default-sink"
  expect_failed_start "setting the default sink to speakers" --server pipewire --setup single ;;
pipewire-tcp)
  refuse_pactl "load-module module-native-protocol-tcp"
  expect_failed_start "opening the TCP listener" --server pipewire --tcp auto ;;
rooms-room)
  # The second room's daemon does not start; the first room's and the
  # third's are to be stopped or never started.
  wrap pulseaudio 'case "$*" in *room_2*) exit 1 ;; esac
exec /usr/bin/pulseaudio "$@"'
  expect_failed_start "starting room 2" --server pulseaudio --setup rooms --rooms 3 ;;
rooms-snapclient)
  wrap snapclient "exit 1"
  expect_failed_start "starting snapclient for room 1" --server pipewire --setup rooms --rooms 2 \
    --engine snapcast ;;
rooms-start-stop)
  expect_start_and_stop --server pulseaudio --setup rooms --rooms 2 --card-latency 30 ;;
rooms-snapcast-latency)
  # The station's sink does not declare Snapcast's buffer as its latency.
  wrap pw-cli "exit 1"
  expect_failed_start "declaring Snapcast's buffer" --server pipewire --setup rooms --rooms 2 \
    --engine snapcast --room-server pulseaudio ;;
rooms-snapcast-start-stop)
  expect_start_and_stop --server pipewire --setup rooms --rooms 2 --engine snapcast \
    --room-server pulseaudio --card-latency 30 ;;
rooms-restart-room)
  # A room's server killed and started again: on the port the station's
  # tunnel names, with its card; a restart that fails names its step.
  start --server pulseaudio --setup rooms --rooms 2 --card-latency 30 || fail "start failed"
  port=$(cat "$dir/room_2/tcp-port")
  while read -r pid; do kill -9 "$pid"; done <"$dir/room_2/pids"
  wrap pulseaudio 'case "$*" in *room_2*) exit 1 ;; esac
exec /usr/bin/pulseaudio "$@"'
  status=0
  PATH=$bin:$PATH "$script" restart-room "$dir" 2 >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -ne 0 ] || fail "a restart whose daemon does not start succeeded"
  grep -F "starting room 2" "$work/err" >/dev/null || fail "the failed restart does not name its step"
  rm "$bin/pulseaudio"
  "$script" restart-room "$dir" 2 >"$work/out" 2>"$work/err" || fail "restart-room failed"
  [ "$(cat "$dir/room_2/tcp-port")" = "$port" ] || fail "room 2 came back on another port"
  (exec 3<>"/dev/tcp/127.0.0.3/$port") 2>/dev/null || fail "nothing listens on room 2's address and port"
  [ -e "$dir/cards/room_2.times" ] || fail "room 2's card is not among the station's"
  "$script" stop "$dir" || fail "stop failed"
  running=$(processes_of)
  [ -z "$running" ] || fail "stop left running: $(ps -o pid=,args= -p "${running//$'\n'/,}")" ;;
virtual-card-plugin)
  TALVENOR_VIRTUAL_CARD=$work/missing.so expect_failed_start "setting up the virtual cards" \
    --server pulseaudio --setup single --card-latency 30 ;;
pulseaudio-virtual-card)
  # A plugin file libasound cannot load: the card cannot be opened.
  : >"$work/empty.so"
  TALVENOR_VIRTUAL_CARD=$work/empty.so expect_failed_start "starting the PulseAudio daemon" \
    --server pulseaudio --setup single --card-latency 30 ;;
pipewire-virtual-card)
  # PipeWire does not start when a node of its configuration cannot be made.
  : >"$work/empty.so"
  TALVENOR_VIRTUAL_CARD=$work/empty.so expect_failed_start "starting PipeWire" \
    --server pipewire --setup single --card-latency 30 ;;
pulseaudio-start-stop)
  expect_start_and_stop --server pulseaudio --setup single --tcp auto ;;
pulseaudio-virtual-cards-start-stop)
  expect_start_and_stop --server pulseaudio --setup zones --card-latency 30 --card-drift 100 ;;
pipewire-virtual-cards-start-stop)
  expect_start_and_stop --server pipewire --setup zones --card-latency 30 --card-drift 100 ;;
pipewire-start-stop)
  expect_start_and_stop --server pipewire --setup single --tcp auto ;;
stop-spares-another-process)
  # The server dies and its pid goes to another process: stop must leave
  # that one alone.
  start --server pulseaudio || fail "start failed"
  server_pid=$(cat "$dir/pid")
  kill -9 "$server_pid"
  while kill -0 "$server_pid" 2>/dev/null; do sleep 0.1; done
  sleep 300 &
  other=$!
  sed -i "s/^$server_pid\b/$other/" "$dir/pids" "$dir/started" "$dir/pid"
  grep -qx "$other" "$dir/pids" || fail "the pid list does not name the other process"
  "$script" stop "$dir" || fail "stop failed"
  kill -0 "$other" 2>/dev/null || fail "stop ended a process that was not the server's" ;;
*)
  fail "no such case" ;;
esac
