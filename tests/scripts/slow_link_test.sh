#!/bin/bash
# One case of the slow-link script: a link that starts delays what crosses
# it and reaches nothing of this machine's own network; stop, a killed
# keeper, a failed step and a killed start leave no process and no
# namespace behind; a wrong value is refused; a sound server started in a
# namespace of the link serves across it, and rooms there on a loopback
# address are refused.
#   slow_link_test.sh SCRIPTS_DIR CASE SCRATCH_PARENT
set -euo pipefail
scripts=$1
case=$2
work=$(mktemp -d "$3/$case.XXXXXX")
link=$scripts/slow-link.sh
dir=$work/link
bin=$work/bin
mkdir "$bin"
cleanup() {
  "$scripts/sound-server.sh" stop "$work/server" >/dev/null 2>&1 || true
  "$link" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case): $*" >&2
  [ ! -s "$work/err" ] || sed 's/^/    start said: /' "$work/err" >&2
  exit 1
}

start() {
  PATH=$bin:$PATH "$link" start "$dir" "$@" >"$work/out" 2>"$work/err"
}

# The link's processes: those with the directory in their command line.
processes_of() {
  { grep -lasF -- "$dir/" /proc/[0-9]*/cmdline || true
    grep -lasxzE -- "$dir" /proc/[0-9]*/cmdline || true
  } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -u
}

# An ip first on PATH that notes the namespaces it is asked to make in
# $work/made, for the cases whose start fails: what it made and forgot
# shows even where no record of it is left.
# shellcheck disable=SC2016  # the stand-in's own variables
printf '#!/bin/sh\n[ "$1 $2" != "netns add" ] || echo "$3" >>"%s/made"\nexec /usr/sbin/ip "$@"\n' "$work" >"$bin/ip"
chmod +x "$bin/ip"
made() {
  [ ! -f "$work/made" ] || cat "$work/made"
}

# Waits up to 10 s for every process of the link to end.
expect_all_ended() {  # expect_all_ended WHAT
  local left
  for _ in $(seq 100); do
    left=$(processes_of)
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  fail "$1 left running: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
}

expect_no_namespace() {  # expect_no_namespace WHAT NAME...
  local what=$1 name
  shift
  for name in "$@"; do
    [ ! -e "/run/netns/$name" ] || fail "$what left the namespace $name"
  done
}

# Milliseconds a TCP connection from namespace NS to ADDRESS takes to be
# refused; "unreachable" when it cannot get there.
refused_after() {  # refused_after NS ADDRESS
  ${1:+nsenter --net=/run/netns/$1 --} python3 -c 'import errno, socket, sys, time
s = socket.socket()
s.settimeout(1)
began = time.monotonic()
refused = s.connect_ex((sys.argv[1], 9)) == errno.ECONNREFUSED
print(round((time.monotonic() - began) * 1000) if refused else "unreachable")' "$2"
}

case "$case" in
start-stop)
  # 20 ms each way, give or take 5: a connection refused across the link
  # takes a round trip of at least 30 ms.
  start --delay 20 --jitter 5 || fail "start failed"
  eval "$(cat "$work/out")"
  for name in "$NEAR" "$FAR"; do [ -e "/run/netns/$name" ] || fail "the namespace $name is not there"; done
  took=$(refused_after "$NEAR" "$FAR_ADDRESS")
  [ "$took" != unreachable ] || fail "the far side does not answer across the link"
  [ "$took" -ge 30 ] || fail "a round trip across the link took $took ms, not at least 30"
  [ "$(refused_after "" "$FAR_ADDRESS")" = unreachable ] || fail "this machine's own network reaches the link"
  [ -n "$(processes_of)" ] || fail "nothing runs"
  "$link" stop "$dir" || fail "stop failed"
  expect_all_ended "stop"
  expect_no_namespace "stop" "$NEAR" "$FAR" ;;
killed-keeper)
  # The processes end with the keeper; the namespaces wait for stop.
  start || fail "start failed"
  eval "$(cat "$work/out")"
  read -r keeper _ <"$dir/keeper"
  kill -9 "$keeper"
  expect_all_ended "a killed keeper"
  "$link" stop "$dir" || fail "stop failed"
  expect_no_namespace "stop after a killed keeper" "$NEAR" "$FAR" ;;
failed-step)
  printf '#!/bin/sh\necho "wirefilter: refused by the test" >&2\nexit 1\n' >"$bin/wirefilter"
  chmod +x "$bin/wirefilter"
  status=0
  start || status=$?
  [ "$status" -ne 0 ] || fail "start succeeded without its wirefilter"
  grep -F "starting the wirefilter" "$work/err" >/dev/null || fail "start's message does not name its step"
  expect_all_ended "a failed start"
  [ -n "$(made)" ] || fail "start made no namespace before its wirefilter"
  # shellcheck disable=SC2046  # one name a word
  expect_no_namespace "a failed start" $(made) ;;
killed-start)
  # A wirefilter that never carries anything: start waits for the far side
  # to answer, and is killed meanwhile, once everything else runs. The
  # stand-in keeps its arguments, the link's directory among them.
  printf '#!/bin/sh\nexec python3 -c "import time; time.sleep(60)" "$@"\n' >"$bin/wirefilter"
  chmod +x "$bin/wirefilter"
  PATH=$bin:$PATH "$link" start "$dir" >/dev/null 2>&1 &
  starting=$!
  for _ in $(seq 100); do
    [ -z "$(pgrep -f -- "time.sleep.*$dir/near.switch")" ] || break
    sleep 0.1
  done
  [ -n "$(pgrep -f -- "time.sleep.*$dir/near.switch")" ] || fail "the link did not get as far as its wirefilter"
  kill -9 "$starting"
  wait "$starting" || true
  # The keeper among them: it removes the namespaces before it ends.
  expect_all_ended "a killed start"
  [ -n "$(made)" ] || fail "start made no namespace before its wirefilter"
  # shellcheck disable=SC2046  # one name a word
  expect_no_namespace "a killed start" $(made) ;;
option-values)
  for options in "--delay 5ms" "--delay 1001" "--jitter 3 --delay 2" "--delay 1+PATH[\$(touch injected)]" \
                 "--loss 10"; do
    status=0
    # shellcheck disable=SC2086  # the options are words
    (cd "$work" && "$link" start "$dir" $options >"$work/out" 2>"$work/err") || status=$?
    [ "$status" -eq 2 ] || fail "start $options exited with status $status, not 2"
    grep -F "usage:" "$work/err" >/dev/null || fail "start $options printed no usage"
    [ ! -e "$work/injected" ] || fail "start $options ran the command in a value"
    [ -z "$(processes_of)" ] || fail "start $options left a process"
  done ;;
server-across)
  # A server in the far namespace, listening on its address there: a
  # client in the near one reaches it across the link, this machine's own
  # namespace does not; its socket in the file system serves as ever.
  start || fail "start failed"
  eval "$(cat "$work/out")"
  "$scripts/sound-server.sh" start "$work/server" --server pulseaudio --netns "$FAR" --tcp auto \
    --tcp-address "$FAR_ADDRESS" >"$work/server.env" 2>"$work/err" || fail "the server did not start"
  address=tcp:$FAR_ADDRESS:$(cat "$work/server/tcp-port")
  cookie=$work/server/home/.config/pulse/cookie
  PULSE_COOKIE=$cookie nsenter --net="/run/netns/$NEAR" -- pactl --server "$address" info >/dev/null ||
    fail "a client across the link does not reach the server"
  ! PULSE_COOKIE=$cookie timeout 10 pactl --server "$address" info >/dev/null 2>&1 ||
    fail "this machine's own namespace reaches the server at $address"
  (eval "$(cat "$work/server.env")" && pactl info >/dev/null) || fail "the server's socket does not answer"
  "$scripts/sound-server.sh" stop "$work/server" || fail "the server's stop failed"
  # Rooms on a loopback address in a namespace of their own: nothing
  # outside it would reach them.
  status=0
  "$scripts/sound-server.sh" start "$work/server" --setup rooms --rooms 1 --room-netns "$FAR" 127.0.0.2 \
    >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "rooms on a loopback address in $FAR: status $status, not 2" ;;
*)
  fail "no such case" ;;
esac
