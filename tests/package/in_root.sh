#!/bin/bash
# Runs as root inside a fresh Debian root that holds nothing of this project
# but the package file: installs it with apt-get as a user would, then uses
# only what it installed.
#   in_root.sh PACKAGE.deb
set -euo pipefail
deb=$1
work=$(dirname "$deb")
export DEBIAN_FRONTEND=noninteractive

. "$work/root_steps.sh"
# A 32-bit little-endian number, as the command headers carry it.
le32() {
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' \
    $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}

step "installing the package and what it depends on"
apt-get update -qq >"$work/apt.log" 2>&1 || fail "apt-get update" "$work/apt.log"
apt-get install -y -qq --no-install-recommends "$deb" >>"$work/apt.log" 2>&1 ||
  fail "apt-get install $deb" "$work/apt.log"
dev=$(dpkg-query -W -f '${Package}\n' | grep -- '-dev$' || true)
[ -z "$dev" ] || fail "development packages came with it: $dev"

step "ttsplayer --resident-protocol"
[ "$(ttsplayer --resident-protocol)" = talvenor-resident-pcm-v1 ] ||
  fail "ttsplayer --resident-protocol printed something else"

step "pcmscan on a root without sound cards"
[ "$(pcmscan)" = "[]" ] || fail "pcmscan did not print []"

step "installing man-db and PulseAudio"
apt-get install -y -qq --no-install-recommends man-db pulseaudio pulseaudio-utils \
  >>"$work/apt.log" 2>&1 || fail "apt-get install man-db pulseaudio" "$work/apt.log"

for page in ttsplayer pcmscan talvenor-card-latency talvenor-play talvenor-offer-sink talvenor-check; do
  step "man $page"
  MANWIDTH=80 man "$page" >"$work/$page.txt" 2>"$work/man.err" ||
    fail "man $page" "$work/man.err"
  [ ! -s "$work/man.err" ] || fail "man $page wrote to standard error" "$work/man.err"
  grep -q "^NAME" "$work/$page.txt" || fail "man $page rendered no NAME section"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -Tutf8 -Z "$page" >/dev/null 2>"$work/man.err"
  zcat "/usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>>"$work/man.err"
  [ ! -s "$work/man.err" ] || fail "$page(1) has warnings" "$work/man.err"
done
# Every installed path the pages name exists.
for path in $(grep -ho '/usr/share/[a-z/._-]*[a-z]' "$work"/{ttsplayer,pcmscan,talvenor-card-latency,talvenor-play,talvenor-offer-sink,talvenor-check}.txt |
              sort -u); do
  [ -e "$path" ] || fail "the manual pages name $path, which does not exist"
done

step "a private PulseAudio server with the installed sink configuration"
sound=/tmp/talvenor-sound
mkdir -p "$sound/run" "$sound/home"
chmod 700 "$sound/run"
export HOME=$sound/home XDG_RUNTIME_DIR=$sound/run
# A null sink stands in for the hardware as the default output; the
# installed file is included as a user includes it from default.pa.
cat >"$sound/default.pa" <<'EOF'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers format=s16le rate=48000 channels=2 norewinds=1
set-default-sink speakers
.include /usr/share/talvenor/pulseaudio/talvenor-announcement.pa
EOF
pulseaudio -n -F "$sound/default.pa" --exit-idle-time=-1 --daemonize=no --use-pid-file=no \
  --disable-shm=yes --log-target=file:"$sound/server.log" </dev/null >/dev/null 2>&1 &
has_sink() { pactl list short sinks 2>/dev/null | grep -q "talvenor_announcement"; }
wait_until 20 has_sink ||
  fail "no sink talvenor_announcement on the server" "$sound/server.log"

step "a clip through the installed ttsplayer, recorded at the default output"
# Half a second of noise; its first byte is not zero, so the first byte of
# the recording that is not zero is where the clip starts.
clip=$work/clip.raw
clip_bytes=96000
{ printf '\001'; head -c $((clip_bytes - 1)) /dev/urandom; } >"$clip"
parec --device=speakers.monitor --raw --format=s16le --rate=48000 --channels=2 \
  --latency-msec=20 >"$work/recording.raw" 2>"$work/parec.err" &
recorder=$!
recording() { pactl list short source-outputs 2>/dev/null | grep -q .; }
wait_until 10 recording || fail "parec did not start" "$work/parec.err"

mkfifo "$work/commands"
ttsplayer --resident <"$work/commands" >"$work/events" 2>"$work/player.err" &
player=$!
exec 3>"$work/commands"
wait_until 10 grep -q ready "$work/events" ||
  fail "no ready event" "$work/events" "$work/player.err" "$sound/server.log"
{ printf TALA; le32 1; le32 7; le32 "$clip_bytes"; cat "$clip"
  printf TALA; le32 2; le32 7; le32 0; } >&3
wait_until 20 grep -q completed "$work/events" ||
  fail "no completed event" "$work/events" "$work/player.err"
exec 3>&-
status=0
wait "$player" || status=$?
[ "$status" -eq 0 ] || fail "ttsplayer ended with status $status" "$work/player.err"
printf '%s\n' '{"event":"ready","id":0,"frames":0}' \
  '{"event":"loaded","id":7,"frames":24000}' '{"event":"completed","id":7,"frames":0}' |
  cmp -s - "$work/events" || fail "unexpected events" "$work/events"

# Offset (from 1) of the clip's first byte, once it has arrived.
clip_start() {
  cmp "$work/recording.raw" /dev/zero 2>/dev/null | sed -n 's/.* byte \([0-9]*\),.*/\1/p'
}
arrived() {
  local start
  start=$(clip_start)
  [ -n "$start" ] && [ "$(stat -c %s "$work/recording.raw")" -ge $((start - 1 + clip_bytes)) ]
}
wait_until 10 arrived || fail "the clip did not arrive at speakers.monitor" "$sound/server.log"
kill "$recorder"
cmp -s -n "$clip_bytes" -i "$(($(clip_start) - 1)):0" "$work/recording.raw" "$clip" ||
  fail "the recording at speakers.monitor differs from the clip"
echo "-- the clip arrived unchanged"

step "talvenor-play --tone, the check the README gives"
talvenor-play --tone >"$work/tone.events" 2>"$work/tone.err" ||
  fail "talvenor-play --tone failed" "$work/tone.events" "$work/tone.err"
printf '%s\n' '{"event":"ready","id":0,"frames":0}' \
  '{"event":"loaded","id":1,"frames":48000}' '{"event":"completed","id":1,"frames":0}' |
  cmp -s - "$work/tone.events" || fail "unexpected events from talvenor-play" "$work/tone.events"

step "zones: the installed file and talvenor-offer-sink, then the tone again"
pactl exit 2>/dev/null || true
wait_until 10 sh -c '! pactl info >/dev/null 2>&1' || fail "the first server did not end"
# Two null sinks stand in for the zones' outputs, named as in the file.
cat >"$sound/zones.pa" <<'EOF'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=platform_1 format=s16le rate=48000 channels=2 norewinds=1
load-module module-null-sink sink_name=platform_2 format=s16le rate=48000 channels=2 norewinds=1
set-default-sink platform_1
.include /usr/share/talvenor/pulseaudio/talvenor-announcement-zones.pa
EOF
pulseaudio -n -F "$sound/zones.pa" --exit-idle-time=-1 --daemonize=no --use-pid-file=no \
  --disable-shm=yes --log-target=file:"$sound/zones.log" </dev/null >/dev/null 2>&1 &
wait_until 20 pactl info >/dev/null 2>&1 || fail "the zones server did not start" "$sound/zones.log"
! has_sink || fail "talvenor_announcement is there before talvenor-offer-sink offered it"
talvenor-offer-sink talvenor_zones 2>"$work/offer.err" || fail "talvenor-offer-sink failed" "$work/offer.err"
has_sink || fail "talvenor-offer-sink offered no talvenor_announcement"
talvenor-play --tone >"$work/zones.events" 2>"$work/zones.err" ||
  fail "talvenor-play --tone on the zones failed" "$work/zones.events" "$work/zones.err"
grep -q '"completed"' "$work/zones.events" || fail "no completed on the zones" "$work/zones.events"
