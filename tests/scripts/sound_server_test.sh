#!/bin/bash
# One case of the sound-server script: start with one of its steps made to
# fail must exit non-zero, name the step and leave no process of its own
# behind; so must a start that is killed, or whose caller is; a start that
# succeeds leaves processes that stop ends, and that end with their keeper;
# stop leaves alone a process that now has the pid of the server's keeper;
# a wrong value of an option is refused before anything uses it; the TCP
# listeners and the rooms let in only peers with the server's cookie.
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

# The processes whose environment names the server's directory, or whose
# command line has it or a path under it as an argument: every process of
# the server has its home in its environment, and its keeper has the
# directory as an argument. (grep's own arguments are not such a path.)
processes_of() {
  { grep -lasF -- "$dir/" /proc/[0-9]*/environ || true
    grep -lasxzE -- "$dir(/.*)?" /proc/[0-9]*/cmdline || true
  } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -u
}

# Waits up to 10 s for every process of the server to end.
expect_all_ended() {  # expect_all_ended WHAT
  local left
  for _ in $(seq 100); do
    left=$(processes_of)
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  fail "$1 left running: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
}

# A file of 256 random bytes: a cookie that no server here has.
wrong_cookie() {
  head -c 256 /dev/urandom >"$work/wrong-cookie"
  echo "$work/wrong-cookie"
}

# expect_cookie_checked ADDRESS COOKIE: at ADDRESS a client from 127.0.0.1
# is refused without the server's cookie and let in with COOKIE.
expect_cookie_checked() {
  local refused
  refused=$(PULSE_COOKIE=$(wrong_cookie) pactl --server "$1" info 2>&1) &&
    fail "$1 let in a client with another cookie"
  [[ $refused == *"Access denied"* ]] || fail "$1 refused a client with another cookie for another reason: $refused"
  PULSE_COOKIE=$2 pactl --server "$1" info >/dev/null || fail "$1 refused a client with its cookie"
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

# expect_refused OPTIONS...: start exits with status 2 and the usage,
# running nothing: no process, no command in a value. The values are
# tried in the work directory, where a command in one would leave a file.
expect_refused() {
  local status=0
  (cd "$work" && "$script" start "$dir" "$@" >"$work/out" 2>"$work/err") || status=$?
  [ "$status" -eq 2 ] || fail "start $* exited with status $status, not 2"
  grep -F "usage:" "$work/err" >/dev/null || fail "start $* printed no usage"
  [ ! -e "$work/injected" ] || fail "start $* ran the command in a value"
  [ -z "$(processes_of)" ] || fail "start $* left a process"
}

# kill_during_start KILLED OPTIONS...: starts with OPTIONS, a step of
# which hangs, from a shell; once the server's processes run, KILLED
# (start or caller) gets SIGKILL. Nothing of the server may be left.
kill_during_start() {
  local killed=$1 caller
  shift
  # The caller waits for start; start is not its last command, so not
  # exec'd in its place.
  PATH=$bin:$PATH bash -c '"$@" >/dev/null 2>&1; true' _ "$script" start "$dir" "$@" &
  caller=$!
  for _ in $(seq 100); do
    [ ! -s "$dir/pid" ] || break
    sleep 0.1
  done
  [ -s "$dir/pid" ] || fail "the server did not start"
  if [ "$killed" = start ]; then
    kill -KILL "$(pgrep -P "$caller")" || fail "no start to kill"
  else
    kill -KILL "$caller"
  fi
  wait "$caller" || true
  expect_all_ended "a killed $killed"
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
  expect_failed_start "loading module-null-sink for the output speakers" --server pipewire --outputs speakers,speakers_2 ;;
pipewire-default-sink)
  refuse_pactl "set-default-sink"
  expect_failed_start "setting the default sink to speakers" --server pipewire --outputs speakers,speakers_2 ;;
pipewire-tcp)
  refuse_pactl "load-module module-native-protocol-tcp"
  expect_failed_start "opening the TCP listener" --server pipewire --tcp auto ;;
rooms-room)
  # The second room's daemon does not start; the first room's and the
  # third's are to be stopped or never started.
  wrap pulseaudio 'case "$*" in *room_2*) exit 1 ;; esac
exec /usr/bin/pulseaudio "$@"'
  expect_failed_start "starting room 2" --server pulseaudio --setup rooms --rooms 3 ;;
rooms-start-stop)
  expect_start_and_stop --server pulseaudio --setup rooms --rooms 2 --card-latency 30 ;;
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
  # With the cookie the station's tunnel has.
  expect_cookie_checked "tcp:127.0.0.3:$port" "$dir/cookies/room_2"
  [ -e "$dir/cards/room_2.times" ] || fail "room 2's card is not among the station's"
  "$script" stop "$dir" || fail "stop failed"
  expect_all_ended "stop" ;;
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
    --server pipewire --outputs speakers --card-latency 30 ;;
pulseaudio-start-stop)
  expect_start_and_stop --server pulseaudio --setup single --tcp auto ;;
pulseaudio-virtual-cards-start-stop)
  expect_start_and_stop --server pulseaudio --setup zones --card-latency 30 --card-drift 100
  # The daemon drives each card in the periods asked for.
  start --server pulseaudio --setup zones --card-latency 30 --card-period 10 || fail "start failed"
  periods=$(eval "$(cat "$work/out")" && pactl list sinks | grep -c 'device.buffering.fragment_size = "1920"') || true
  [ "$periods" = 2 ] || fail "$periods of the 2 cards have periods of 10 ms"
  "$script" stop "$dir" || fail "stop failed" ;;
pipewire-virtual-cards-start-stop)
  expect_start_and_stop --server pipewire --outputs speakers,speakers_2 --card-latency 30 --card-drift 100 ;;
pipewire-start-stop)
  expect_start_and_stop --server pipewire --setup single --tcp auto ;;
stop-spares-another-process)
  # The keeper dies and its pid goes to another process: stop must leave
  # that one alone.
  start --server pulseaudio || fail "start failed"
  read -r keeper since <"$dir/keeper"
  kill -9 "$keeper"
  while kill -0 "$keeper" 2>/dev/null; do sleep 0.1; done
  sleep 300 &
  other=$!
  echo "$other $since" >"$dir/keeper"
  "$script" stop "$dir" || fail "stop failed"
  kill -0 "$other" 2>/dev/null || fail "stop ended a process that was not the server's" ;;
killed-keeper)
  # Every process of the server ends with its keeper, the rooms' too.
  start --server pulseaudio --setup rooms --rooms 2 || fail "start failed"
  [ -n "$(processes_of)" ] || fail "nothing runs"
  read -r keeper _ <"$dir/keeper"
  kill -9 "$keeper"
  expect_all_ended "a killed keeper" ;;
killed-start)
  wrap pactl 'case "$*" in *module-native-protocol-tcp*) sleep 60 ;; esac
exec /usr/bin/pactl "$@"'
  kill_during_start start --server pipewire --tcp auto ;;
killed-caller)
  wrap pactl 'case "$*" in *module-native-protocol-tcp*) sleep 60 ;; esac
exec /usr/bin/pactl "$@"'
  kill_during_start caller --server pulseaudio --tcp auto ;;
logs-not-copied)
  # Logs that cannot be copied (their folder is a file) keep neither a
  # failed start nor stop from ending every process.
  : >"$work/file"
  export TALVENOR_SOUND_SERVER_LOGS=$work/file
  wrap pipewire-pulse "exit 1"
  expect_failed_start "starting pipewire-pulse" --server pipewire
  rm "$bin/pipewire-pulse"
  start --server pipewire || fail "start failed"
  status=0
  "$script" stop "$dir" 2>"$work/err" || status=$?
  [ "$status" -ne 0 ] || fail "stop did not report the logs it could not copy"
  grep -F "$work/file" "$work/err" >/dev/null || fail "stop's message does not name the logs' folder"
  expect_all_ended "stop" ;;
option-values)
  # Numbers are digits, addresses IPv4 addresses (loopback ones outside a
  # network namespace); a value that is not is refused, whatever it holds.
  injection='1+PATH[$(touch injected)]'
  expect_refused --card-latency 30ms
  expect_refused --setup zones --card-latency "$injection"
  expect_refused --setup single --card-latency 30 --card-drift "$injection"
  expect_refused --setup single --card-latency 30 --card-period "$injection"
  expect_refused --setup single --card-latency 30 --card-period 0
  expect_refused --setup single --card-period 10
  expect_refused --server pipewire --outputs speakers --card-latency 30 --card-period 10
  expect_refused --exit-idle-time "$injection"
  expect_refused --exit-idle-time -1
  expect_refused --server pipewire --exit-idle-time 20
  expect_refused --tcp "$injection"
  expect_refused --tcp 65536
  expect_refused --tcp auto --tcp-address "$injection"
  expect_refused --tcp auto --tcp-address 127.0.0.256
  # Beyond loopback only in a network namespace, one that is there.
  expect_refused --tcp auto --tcp-address 10.213.0.2
  expect_refused --netns "$injection"
  expect_refused --netns talvenor-no-such-namespace --tcp auto --tcp-address 10.213.0.2
  expect_refused --setup rooms --rooms 2 --room-netns "$injection" 10.213.0.2
  expect_refused --setup rooms --rooms 2 --room-netns talvenor-no-such-namespace 10.213.0.2
  expect_refused --room-netns talvenor-no-such-namespace 10.213.0.2
  expect_refused --tunnel tcp:127.0.0.1:4713 talvenor_announcement --tunnel-latency "$injection"
  expect_refused --tunnel "tcp:127.0.0.1:4713 sink_name=other" talvenor_announcement
  expect_refused --setup rooms --rooms "$injection"
  expect_refused --setup rooms --rooms 254
  expect_refused --outputs "speakers,$injection"
  expect_refused --server "$injection" ;;
long-directory)
  # Sockets have room for 108 bytes of path; the servers' are short
  # wherever DIR is.
  dir=$work/$(printf 'd%.0s' $(seq 120))/server
  expect_start_and_stop --server pipewire --tcp auto
  expect_start_and_stop --server pulseaudio --setup rooms --rooms 1 ;;
tcp-cookie)
  # Over TCP a client needs the server's cookie, also from 127.0.0.1; the
  # printed environment's home has it.
  start --server pulseaudio --tcp auto || fail "start failed"
  expect_cookie_checked "tcp:127.0.0.1:$(cat "$dir/tcp-port")" "$dir/home/.config/pulse/cookie"
  (eval "$(cat "$work/out")" && pactl --server "tcp:127.0.0.1:$(cat "$dir/tcp-port")" info >/dev/null) ||
    fail "the printed environment does not reach the server over TCP" ;;
tcp-port-taken)
  # The server binds the port it is given; one that is taken fails.
  python3 -c 'import socket, sys, time
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
time.sleep(60)' >"$work/port" &
  other=$!
  for _ in $(seq 50); do [ ! -s "$work/port" ] || break; sleep 0.1; done
  expect_failed_start "opening the TCP listener" --server pulseaudio --tcp "$(cat "$work/port")" ;;
rooms-cookie)
  # Each room lets in the station's tunnel, which presents the room's
  # cookie from a file only the station's user reads, and refuses a peer
  # without it, also one from the station's own address.
  start --server pulseaudio --setup rooms --rooms 2 || fail "start failed"
  for room in 1 2; do
    cookie=$dir/cookies/room_$room
    [ "$(stat -c %a "$cookie")" = 600 ] || fail "room $room's cookie at the station is not for its owner only"
    expect_cookie_checked "tcp:127.0.0.$((room + 1)):$(cat "$dir/room_$room/tcp-port")" "$cookie"
    streams=$(XDG_RUNTIME_DIR=$(readlink "$dir/room_$room/run") HOME=$dir/room_$room/home pactl list short sink-inputs)
    [ -n "$streams" ] || fail "the station's tunnel is not in room $room"
  done ;;
*)
  fail "no such case" ;;
esac
