#!/bin/bash
# One case of the station's tools against private servers
# (scripts/sound-server.sh): each shipped setup at virtual cards passes
# talvenor-check, and each finding that fails or warns is named in a setup
# made wrong for it and stays quiet in the right one; talvenor-offer-sink
# offers or refuses each setup as the server at hand can carry it.
#   check_test.sh CASE SCRATCH_PARENT
# TALVENOR_VIRTUAL_CARD names the virtual card's plugin. A case exits 77
# (skipped) only where this machine cannot give it what it needs.
set -euo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
fixtures=$tree/tests/station
script=$tree/scripts/sound-server.sh
case=$1
work=$(mktemp -d "$2/$case.XXXXXX")
servers=()
hierarchy=
cgroup=
background=
cleanup() {
  local pid
  [ -z "$background" ] || kill "$background" 2>/dev/null || true
  # Processes back to the hierarchy's root, so that the cgroups can go.
  if [ -n "$cgroup" ]; then
    for pid in $(cat "$cgroup/cgroup.procs" 2>/dev/null); do echo "$pid" >"$hierarchy/cgroup.procs" || true; done
    rmdir "$cgroup" "${cgroup%/*}" || true
  fi
  for dir in "${servers[@]}"; do "$script" stop "$dir" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# wait_until SECONDS COMMAND..., and step and fail, of which fail is this
# script's own below.
. "$tree/tests/package/root_steps.sh"

fail() {
  echo "FAIL ($case): $*" >&2
  [ ! -s "$work/check.out" ] || sed 's/^/    talvenor-check said: /' "$work/check.out" >&2
  exit 1
}

# start NAME OPTIONS...: a private server in $work/NAME, which the commands
# below then use ($server).
start() {
  server=$work/$1
  shift
  servers+=("$server")
  "$script" start "$server" "$@" >"$server.env" 2>"$work/start.err" ||
    fail "the server did not start with $*: $(cat "$work/start.err")"
}

# in_server COMMAND...: COMMAND with the server's environment.
in_server() {
  (eval "$(cat "$server.env")" && exec "$@")
}

# check [WRAPPER...]: talvenor-check of the tree on the server, run by
# WRAPPER if given; $status is its exit status.
check() {
  status=0
  in_server "$@" "$tree/station/talvenor-check" >"$work/check.out" 2>"$work/check.err" || status=$?
  [ ! -s "$work/check.err" ] || fail "talvenor-check wrote to standard error: $(cat "$work/check.err")"
  case "$status:$(head -n 1 "$work/check.out")" in
  "0:talvenor-check: an announcement will be heard"*|"1:talvenor-check: an announcement will not be heard"*) ;;
  *) fail "talvenor-check exited with $status after the first line $(head -n 1 "$work/check.out")" ;;
  esac
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "talvenor-check exited with status $status, not $1"
}

# expect CLASS NAME TEXT: a finding of CLASS (FAIL, warn, info) and NAME
# (none for info) whose line holds TEXT.
expect() {
  grep -F -- "$1  $2" "$work/check.out" | grep -qF -- "$3" || fail "no \"$1  $2\" line naming \"$3\""
}

# quiet NAME...: none of these findings is named.
quiet() {
  local name
  for name; do
    ! grep -Eq "^(FAIL|warn)  $name: " "$work/check.out" || fail "$name was named"
  done
}

checked_finds() {
  check
  grep -Eq "^$1  $2: " "$work/check.out"
}

# Every finding that fails or warns but the cards' latency and the known
# faults, which depend on the cards and the release: none of them is named
# where a shipped setup runs as it should.
every_finding="no-server idle-exit no-sink not-offered null-sink no-output muted silent-volume unplugged unsupported-setup
  not-running room-missing room-cookie no-linger wrong-output out-of-step server-unseen no-realtime"

# Findings about the way to the cards: a change made to it (shell code run
# with the server's environment), the finding's class, name and text, and
# the change that takes it back.
path_changes() {
  local change class name text undo
  while IFS='|' read -r change class name text undo; do
    in_server sh -c "$change" || fail "$change failed"
    check
    expect_status "$([ "$class" = FAIL ] && echo 1 || echo 0)"
    expect "$class" "$name" "$text"
    in_server sh -c "$undo" || fail "$undo failed"
    check
    expect_status 0
    quiet "$name"
  done
}

case "$case" in
single-at-cards)
  start single --setup single --card-latency 30
  check
  expect_status 0
  quiet $every_finding known-fault
  expect info "path: talvenor_announcement -> speakers" "ms of latency now"
  expect info "setup: one output" ""
  # A virtual card through module-alsa-sink has no card port to state a
  # latency on.
  expect warn latency-offset "speakers has no card port"
  stream=$(in_server pactl list short sink-inputs | cut -f 1)
  path_changes <<EOF
pactl set-sink-mute speakers 1|FAIL|muted|speakers is muted|pactl set-sink-mute speakers 0
pactl set-sink-mute talvenor_announcement 1|FAIL|muted|talvenor_announcement is muted|pactl set-sink-mute talvenor_announcement 0
pactl set-sink-input-mute $stream 1|FAIL|muted|the stream from talvenor_announcement to speakers is muted|pactl set-sink-input-mute $stream 0
pactl set-sink-volume speakers 0|FAIL|silent-volume|speakers's volume is 0 %|pactl set-sink-volume speakers 100%
pactl set-sink-input-volume $stream 0|FAIL|silent-volume|the stream from talvenor_announcement to speakers is at volume 0 %|pactl set-sink-input-volume $stream 100%
pactl set-default-sink speakers_2|warn|wrong-output|talvenor_announcement plays on speakers, but the default output is speakers_2|pactl set-default-sink speakers
pactl set-default-sink talvenor_announcement|warn|wrong-output|the default output is talvenor_announcement itself|pactl set-default-sink speakers
EOF
  # One channel at 0 is no silence.
  in_server pactl set-sink-volume speakers 0% 50%
  check
  quiet silent-volume
  in_server pactl set-sink-volume speakers 100%
  # A recorded monitor, while clients use shared memory, can abort the
  # daemon.
  (eval "$(cat "$server.env")" && exec parec --device=speakers.monitor) >/dev/null 2>&1 &
  background=$!
  wait_until 15 checked_finds warn known-fault || fail "no known fault named while a monitor is recorded"
  expect warn known-fault "PulseAudio aborts when a monitor is recorded"
  kill "$background"
  wait "$background" || true
  background=
  wait_until 15 eval '! checked_finds warn known-fault' || fail "a known fault is named after the recording ended"
  # Real-time as the player's threads would get it: by RLIMIT_RTPRIO alone
  # once CAP_SYS_NICE is gone.
  check prlimit --rtprio=0:0 setpriv --bounding-set=-sys_nice --
  expect_status 0
  expect warn no-realtime "RLIMIT_RTPRIO 0, no CAP_SYS_NICE"
  # Raising the limit needs CAP_SYS_RESOURCE, which a container may lack.
  if prlimit --rtprio=1:1 true 2>/dev/null; then
    check prlimit --rtprio=1:1 setpriv --bounding-set=-sys_nice --
    quiet no-realtime
    expect info "real-time: RLIMIT_RTPRIO 1" ""
  fi
  check
  expect info "real-time: CAP_SYS_NICE" "" ;;
nothing-heard)
  # No server where the player looks.
  mkdir -m 700 "$work/empty"
  status=0
  env -u PULSE_SERVER XDG_RUNTIME_DIR="$work/empty" "$tree/station/talvenor-check" >"$work/check.out" 2>&1 || status=$?
  expect_status 1
  expect FAIL no-server "Connection refused"
  # No announcement sink, no card (the server's own null sink), and the
  # one-output sink on a null sink.
  start without --without-sink
  check
  expect_status 1
  expect FAIL no-sink "no sink talvenor_announcement"
  printf 'load-module module-always-sink\n.include %s\n' "$tree/config/pulseaudio/talvenor-announcement.pa" \
    >"$work/no-card.pa"
  start no-card --load "$work/no-card.pa"
  check
  expect_status 1
  expect FAIL null-sink "talvenor_announcement leads to auto_null"
  start null --setup single
  check
  expect_status 1
  expect FAIL null-sink "speakers is a null sink"
  quiet no-sink ;;
idle-exit)
  # The server's exit-idle-time: its command line, its daemon.conf and that
  # folder's .d files, as the daemon reads them; and the text it is told in.
  # (The servers' announcement sinks are null sinks: only idle-exit counts.)
  while IFS='|' read -r option conf dotd text; do
    name=idle-$((${#servers[@]} + 1))
    mkdir -p "$work/$name/home/.config/pulse/daemon.conf.d"
    [ -z "$conf" ] || printf '%s\n' "$conf" >"$work/$name/home/.config/pulse/daemon.conf"
    [ -z "$dotd" ] || printf '%s\n' "$dotd" >"$work/$name/home/.config/pulse/daemon.conf.d/50-station.conf"
    # shellcheck disable=SC2086  # the options, as words
    start "$name" $option
    check
    if [ -n "$text" ]; then
      expect FAIL idle-exit "${text//DIR/$work/$name}"
    else
      quiet idle-exit
      expect info "stays up: exit-idle-time -1" ""
    fi
  done <<'EOF'
--exit-idle-time 20|||the server ends 20 s after its last client leaves (exit-idle-time 20, its command line)
--exit-idle-time config|exit-idle-time = 20 ; as a station set it|exit-idle-time = 7|exit-idle-time 7, DIR/home/.config/pulse/daemon.conf.d/50-station.conf
--exit-idle-time config|  exit-idle-time=20||exit-idle-time 20, DIR/home/.config/pulse/daemon.conf)
--exit-idle-time config|exit-idle-time = 20|exit-idle-time = -1|
--exit-idle-time config|exit-idle-time = -1||
--exit-idle-time config||exit-idle-time = -1|exit-idle-time 20, PulseAudio's default
||exit-idle-time = 20|
EOF
  ;;
linger)
  # A server that is a user service: in a cgroup named as systemd names a
  # user manager's. The accounts that linger are looked up in a folder of
  # a mount namespace of the check's own, where one lingers or none does.
  start service
  for candidate in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -f "$candidate/cgroup.procs" ] && [ -w "$candidate" ] || continue
    mkdir -p "$candidate/talvenor-check-$$/user@0.service" 2>/dev/null || continue
    hierarchy=$candidate
    cgroup=$candidate/talvenor-check-$$/user@0.service
    break
  done
  [ -n "$cgroup" ] || { echo "SKIP: no cgroup can be made here"; exit 77; }
  cat "$server/pid" >"$cgroup/cgroup.procs"
  state=/var/lib/systemd
  [ -d "$state" ] || state=/var/lib
  for lingering in no yes; do
    check unshare --mount sh -c 'mount -t tmpfs tmpfs "$1" && mkdir -p /var/lib/systemd/linger &&
      { [ "$2" = no ] || touch /var/lib/systemd/linger/root; } && shift 2 && exec "$@"' _ "$state" "$lingering"
    if [ "$lingering" = no ]; then
      expect warn no-linger "root does not linger"
    else
      quiet no-linger
    fi
  done ;;
zones-at-cards)
  start zones --setup zones --card-latency 30
  check
  expect_status 0
  quiet $every_finding
  expect info "path: talvenor_announcement -> talvenor_zones -> platform_1, platform_2" ""
  expect info "setup: zones" ""
  # Not offered yet: talvenor-offer-sink offers it again.
  remap=$(in_server pactl list short modules | awk '$2 == "module-remap-sink" { print $1 }')
  in_server pactl unload-module "$remap"
  check
  expect_status 1
  expect FAIL not-offered "run talvenor-offer-sink talvenor_zones"
  in_server "$tree/station/talvenor-offer-sink" talvenor_zones || fail "talvenor-offer-sink did not offer it again"
  check
  expect_status 0
  quiet not-offered
  running() { [ "$(in_server pactl list short sinks | awk '$2 == "talvenor_zones" { print $NF }')" = RUNNING ]; }
  in_server pactl suspend-sink talvenor_zones 1
  check
  expect_status 1
  expect FAIL not-running "talvenor_zones is SUSPENDED"
  in_server pactl suspend-sink talvenor_zones 0
  wait_until 15 running || fail "talvenor_zones did not run again"
  check
  expect_status 0
  quiet not-running ;;
zones-out-of-step)
  # Cards whose clocks are far apart (0.2 %): the combined sink runs them
  # at rates more than 15 Hz apart, and talvenor-offer-sink says so when its
  # time is up.
  start far-apart --without-sink --outputs platform_1,platform_2 --card-latency 30 --card-drift 2000 \
    --load "$tree/config/pulseaudio/talvenor-announcement-zones.pa"
  wait_until 15 checked_finds warn out-of-step || fail "no out-of-step"
  expect warn out-of-step "talvenor_zones's outputs are not in step"
  expect FAIL not-offered "talvenor_zones is there"
  in_server "$tree/station/talvenor-offer-sink" talvenor_zones 6 2>"$work/offer.err" ||
    fail "talvenor-offer-sink failed: $(cat "$work/offer.err")"
  grep -qF "talvenor_zones's outputs did not come in step within 6 s; offering the announcement sink all the same" \
    "$work/offer.err" || fail "talvenor-offer-sink did not say so: $(cat "$work/offer.err")"
  check
  quiet not-offered ;;
rooms-at-cards)
  start rooms --setup rooms --rooms 2 --card-latency 30
  check
  expect_status 0
  quiet $every_finding
  expect info "path: talvenor_announcement -> talvenor_rooms -> room_1, room_2" ""
  expect info "room_1: a tunnel to tcp:127.0.0.2:" ""
  # What applies on this release: 16.1 aborts when the combined sink is
  # reloaded, 17.0 does not.
  version=$(in_server pactl info | sed -n 's/^Server Version: //p')
  check
  if [ "$(printf '17.0\n%s\n' "$version" | sort -V | head -n 1)" = 17.0 ]; then
    ! grep -q "reloading the combined sink" "$work/check.out" || fail "PulseAudio $version's reload was named"
  else
    expect warn known-fault "reloading the combined sink"
  fi
  expect warn known-fault "the combined sink's latency wraps after every room ran dry at once"
  cookie=$server/cookies/room_1
  chmod 0644 "$cookie"
  check
  expect_status 0
  expect warn room-cookie "room_1's cookie $cookie is root's with mode 644"
  chmod 0600 "$cookie"
  mv "$cookie" "$cookie.away"
  check
  expect_status 1
  expect FAIL room-cookie "room_1's cookie $cookie is missing"
  mv "$cookie.away" "$cookie"
  check
  expect_status 0
  quiet room-cookie
  "$script" stop "$server/room_2"
  gone() { ! in_server pactl list short sinks | awk '{ print $2 }' | grep -qx room_2; }
  wait_until 15 gone || fail "room_2's tunnel stayed"
  check
  expect_status 1
  expect FAIL room-missing "room_2, a room of talvenor_rooms, has no tunnel" ;;
rooms-station-file)
  # The shipped station file as a station installs it: the rooms' addresses,
  # ports and cookies filled in, run by the daemon's startup script (the
  # start fails on a line that failed there), then talvenor-offer-sink as
  # the server's drop-in runs it.
  fill=
  for room in 1 2 3; do
    start "room_$room" --outputs "room_$room" --tcp auto --tcp-address "127.0.0.$((room + 1))"
    install -m 0600 "$server/home/.config/pulse/cookie" "$work/room_$room.cookie"
    fill="$fill;s|tcp:192\.0\.2\.1$room:4713|tcp:127.0.0.$((room + 1)):$(cat "$server/tcp-port")|"
  done
  sed -e "${fill#;}" -e "s|/etc/talvenor/|$work/|" "$tree/config/pulseaudio/talvenor-station-rooms.pa" \
    >"$work/station-rooms.pa"
  start station --without-sink --load "$work/station-rooms.pa"
  check
  expect_status 1
  expect FAIL not-offered "the rooms' tunnels are there (room_1, room_2, room_3) but not talvenor_rooms"
  expect info "setup: rooms" ""
  # Each as the server's start left it: no combined sink, no silent source.
  afresh() {
    local module
    for module in $(in_server pactl list short modules |
        awk '$2 == "module-combine-sink" || $2 == "module-null-source" { print $1 }'); do
      in_server pactl unload-module "$module" || fail "unloading module $module failed"
    done
  }
  as_installed() { :; }
  # A station file of an earlier release loads the silent source itself.
  earlier_release() {
    in_server pactl load-module module-null-source source_name=talvenor_rooms_silence format=s16le rate=48000 \
      channels=2 >/dev/null
  }
  # Room 2 refuses its tunnel, which presents room 1's cookie.
  room_2_refuses() {
    local module arguments
    module=$(in_server pactl list short modules |
      awk -F '\t' '$2 == "module-tunnel-sink" && $3 ~ /^sink_name=room_2 / { print $1 }')
    arguments=$(sed -n 's/^load-module module-tunnel-sink \(sink_name=room_2 \)/\1/p' "$work/station-rooms.pa")
    [ -n "$module" ] && [ -n "$arguments" ] && in_server pactl unload-module "$module" &&
      in_server pactl load-module module-tunnel-sink "${arguments/room_2.cookie/room_1.cookie}" >/dev/null
  }
  while IFS='|' read -r change rooms; do
    afresh
    "$change" || fail "$change failed"
    in_server "$tree/station/talvenor-offer-sink" talvenor_rooms 2>"$work/offer.err" ||
      fail "talvenor-offer-sink did not offer the announcement sink ($change): $(cat "$work/offer.err")"
    check
    expect_status 0
    quiet $every_finding
    expect info "path: talvenor_announcement -> talvenor_rooms -> $rooms;" ""
  done <<'EOF'
as_installed|room_1, room_2, room_3
earlier_release|room_1, room_2, room_3
room_2_refuses|room_1, room_3
EOF
  # No room lets a tunnel in.
  for room in 1 2 3; do "$script" stop "$work/room_$room"; done
  tunnels_gone() { ! in_server pactl list short modules | grep -q module-tunnel-sink; }
  wait_until 15 tunnels_gone || fail "the tunnels stayed after their rooms stopped"
  afresh
  status=0
  in_server "$tree/station/talvenor-offer-sink" talvenor_rooms 2>"$work/offer.err" || status=$?
  [ "$status" -eq 1 ] && grep -qF "talvenor-offer-sink: no room's tunnel is up" "$work/offer.err" ||
    fail "talvenor-offer-sink without a room: status $status, $(cat "$work/offer.err")" ;;
pipewire-one-output)
  # PipeWire's virtual cards state their latency on their nodes.
  start one --server pipewire --outputs speakers --card-latency 30 \
    --load "$tree/config/pipewire/talvenor-announcement.conf"
  check
  expect_status 0
  quiet $every_finding latency-offset
  expect info "speakers: a sound card's sink, 30.0 ms (the node's latency.internal.ns) stated" ""
  # No output but the announcement sink, which then is the default one.
  start no-card --server pipewire --without-sink --load "$tree/config/pipewire/talvenor-announcement.conf"
  check
  expect_status 1
  expect FAIL no-output "the default output is talvenor_announcement itself"
  # Listening on the network, which pipewire-pulse does for every peer.
  start tcp --server pipewire --outputs speakers --card-latency 30 --tcp auto \
    --load "$tree/config/pipewire/talvenor-announcement.conf"
  check
  expect_status 0
  expect warn known-fault "pipewire-pulse checks no cookie and no address" ;;
pipewire-zones)
  start zones --server pipewire --without-sink --outputs platform_1,platform_2 --card-latency 30 \
    --load "$tree/config/pipewire/talvenor-announcement-zones.conf"
  version=$(in_server pactl info | sed -n 's/^Server Name: .*on PipeWire \([0-9.]*\).*/\1/p')
  # Rooms are PulseAudio's on every PipeWire.
  status=0
  in_server "$tree/station/talvenor-offer-sink" talvenor_rooms 2>"$work/offer.err" || status=$?
  [ "$status" -eq 1 ] && grep -qF "rooms need PulseAudio on the station and in the rooms" "$work/offer.err" ||
    fail "talvenor-offer-sink talvenor_rooms on PipeWire: status $status, $(cat "$work/offer.err")"
  offered=0
  in_server "$tree/station/talvenor-offer-sink" talvenor_zones 2>"$work/offer.err" || offered=$?
  if [ "$(printf '0.3.71\n%s\n' "$version" | sort -V | head -n 1)" = 0.3.71 ]; then
    [ "$offered" -eq 0 ] || fail "talvenor-offer-sink refused PipeWire $version's zones: $(cat "$work/offer.err")"
    check
    expect_status 0
    quiet $every_finding
    expect info "setup: zones" ""
  else
    [ "$offered" -eq 1 ] || fail "talvenor-offer-sink offered PipeWire $version's zones"
    grep -qF "its combined sink reports none of its outputs' latency, so \"completed\" would come early by up to the zones' latency; zones need PipeWire 0.3.71 or later" \
      "$work/offer.err" || fail "talvenor-offer-sink said: $(cat "$work/offer.err")"
    check
    expect_status 1
    expect FAIL not-offered "talvenor_zones is there"
    # Loaded by hand all the same.
    in_server pactl load-module module-remap-sink sink_name=talvenor_announcement master=talvenor_zones >/dev/null
    check
    expect_status 1
    expect FAIL unsupported-setup "zones need PipeWire 0.3.71 or later"
  fi ;;
known-faults)
  # The faults talvenor-check knows are those of docs/server-faults.md's
  # table, by their sections' anchors.
  sed -n 's/^| \[[^]]*\](#\([a-z0-9-]*\)) |.*/\1/p' "$tree/docs/server-faults.md" | sort >"$work/documented"
  # shellcheck source=../../station/station.sh
  (. "$tree/station/station.sh" && printf '%s\n' "$station_faults" | cut -d '|' -f 1 | sort) >"$work/known"
  [ -s "$work/documented" ] || fail "no faults read from docs/server-faults.md"
  diff "$work/documented" "$work/known" >"$work/faults.diff" ||
    fail "station.sh's faults are not docs/server-faults.md's (< the docs', > station.sh's): $(cat "$work/faults.diff")" ;;
card-ports)
  # A sound card with ports, which this machine has none of: pactl answers
  # from a station's one-output setup on an HDA card (tests/station/
  # card-with-ports, in pactl 16.1's C-locale format, without the sample
  # formats, which the one-output checks do not read), changed for each case.
  mkdir "$work/bin" "$work/answers"
  cat >"$work/bin/pactl" <<'EOF'
#!/bin/sh
case "$*" in
--version) exec /usr/bin/pactl --version ;;
info) exec cat "$ANSWERS/info.txt" ;;
"list "*) [ ! -f "$ANSWERS/$2.txt" ] || exec cat "$ANSWERS/$2.txt" ;;
*) exit 1 ;;
esac
EOF
  chmod +x "$work/bin/pactl"
  while IFS='|' read -r file change class name text; do
    cp "$fixtures"/card-with-ports/*.txt "$work/answers/"
    [ -z "$file" ] || sed -i "$change" "$work/answers/$file"
    status=0
    PATH=$work/bin:$PATH ANSWERS=$work/answers "$tree/station/talvenor-check" >"$work/check.out" 2>&1 || status=$?
    expect_status "$([ "$class" = FAIL ] && echo 1 || echo 0)"
    expect "$class" "$name" "$text"
    # The answers name a socket that is not there.
    expect warn server-unseen "the server's process is not to be seen"
    [ "$class" = info ] || continue
    quiet unplugged latency-offset
  done <<'EOF'
||warn|latency-offset|alsa_output.pci-0000_00_1b.0.analog-stereo states no latency offset on its port analog-output-speaker
sinks.txt|s/^\tActive Port: .*/\tActive Port: analog-output-headphones/|FAIL|unplugged|alsa_output.pci-0000_00_1b.0.analog-stereo's active port analog-output-headphones is not available (unplugged)
cards.txt|/analog-output-speaker:/s/latency offset: 0 usec/latency offset: 3000 usec/|info||3.0 ms (the latency offset of alsa_card.pci-0000_00_1b.0, port analog-output-speaker) stated
EOF
  ;;
*)
  fail "no such case" ;;
esac
