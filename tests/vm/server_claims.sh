#!/bin/bash
# In a guest with the HDA card alone (pcmscan_drivers_test.py held): what
# alsa-utils and pcmscan say of the card while its playback subdevice is
# held, by aplay and by PulseAudio under a resident player, under
# pasuspender, and once PulseAudio has let the card go; and what becomes of
# a playing player under a short and a long pasuspender. Each moment's
# report is MOMENT.json beside MOMENT.playback.list and MOMENT.capture.list;
# player.outcome says how the player fared.
set -euo pipefail
cd /share
sh alsa_reference.sh ref

# lists MOMENT: the device lists as alsa-utils give them now.
lists() {
  aplay -l >"$1.playback.list" 2>&1 || true
  arecord -l >"$1.capture.list" 2>&1 || true
}
. ./root_steps.sh
playback_held() { aplay -l | grep -A1 'device 0:' | grep -q 'Subdevices: 0/1'; }
playback_free() { aplay -l | grep -A1 'device 0:' | grep -q 'Subdevices: 1/1'; }

aplay -D hw:Intel,0 -t raw -f S16_LE -c 2 -r 48000 /dev/zero 2>/dev/null &
holder=$!
wait_until 20 playback_held
./pcmscan >held.json
lists held
kill "$holder"
wait "$holder" || true
wait_until 20 playback_free

# PulseAudio as a station runs it (timer scheduling: the guest hides that it
# is one), with the shipped one-output file after the cards.
export HOME=/root XDG_RUNTIME_DIR=/run/talvenor
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
printf '.include /etc/pulse/default.pa\n.include /share/talvenor-announcement.pa\n' >station.pa
pulseaudio -n -F station.pa --exit-idle-time=-1 --daemonize=no --log-target=file:/share/pulseaudio.log \
  </dev/null >/dev/null 2>&1 &
has_sink() { pactl list short sinks 2>/dev/null | grep -q talvenor_announcement; }
wait_until 30 has_sink

# A 32-bit little-endian number, as the player's command headers carry it.
le32() {
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' \
    $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}
# 9p takes no FIFOs.
mkfifo /tmp/commands
./ttsplayer --resident </tmp/commands >events 2>player.err &
player=$!
exec 3>/tmp/commands
wait_until 30 grep -q ready events
# PulseAudio lets an idle source go after 5 s: only the sink is held then.
sleep 7
./pcmscan >playing.json
lists playing

start=$(date +%s%N)
pasuspender -- sh -c './pcmscan >suspended.json; aplay -l >suspended.playback.list 2>&1; arecord -l >suspended.capture.list 2>&1'
short_ms=$((($(date +%s%N) - start) / 1000000))
# Half a second of noise, then PLAY; a player that ended takes nothing.
trap '' PIPE
{ printf TALA; le32 1; le32 7; le32 96000; head -c 96000 /dev/urandom
  printf TALA; le32 2; le32 7; le32 0; } >&3 || true
short=none
if wait_until 20 grep -q completed events; then short=completed; fi

start=$(date +%s%N)
pasuspender -- sleep 3
long_ms=$((($(date +%s%N) - start) / 1000000))
long=running
if wait_until 10 sh -c "! kill -0 $player 2>/dev/null"; then
  status=0
  wait "$player" || status=$?
  long=$status
fi
exec 3>&-
# How long PulseAudio keeps the card once nothing plays.
start=$(date +%s%N)
wait_until 30 playback_free || true
idle_ms=$((($(date +%s%N) - start) / 1000000))
echo "short_ms=$short_ms short=$short long_ms=$long_ms long=$long idle_ms=$idle_ms" >player.outcome
./pcmscan >idle.json
lists idle
pactl exit || true
