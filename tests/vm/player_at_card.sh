#!/bin/bash
# In a guest with the HDA card alone, its output the host's speakers
# (player_at_card_test): the guest's clock on the serial port; bursts on
# hw:Intel,0 beside the driver's delay, for the host to time; then the sound
# server on the card with the shipped one-output setup, the delay the host
# measured stated as the port's latency offset, a series through one player,
# and a series with no offset.
#   player_at_card.sh pulseaudio
set -euo pipefail
cd /share
. ./guest_steps.sh
wait_until 30 test -e /dev/virtio-ports/talvenor
./vm_guest clock /dev/virtio-ports/talvenor &
# The driver starts muted; QEMU applies the mixer to the samples, and at
# 0 dB leaves them as they are.
amixer -q -c Intel sset Master 0dB unmute
./vm_guest bursts hw:Intel,0 bursts
touch bursts.done

export HOME=/root XDG_RUNTIME_DIR=/run/talvenor
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
printf '.include /etc/pulse/default.pa\n.include /share/talvenor-announcement.pa\n' >station.pa
pulseaudio -n -F station.pa --exit-idle-time=-1 --daemonize=no --log-target=file:/share/server.log \
  </dev/null >/dev/null 2>&1 &
has_sink() { pactl list short sinks 2>/dev/null | grep -q talvenor_announcement; }
wait_until 30 has_sink
card=$(pactl list short cards | cut -f2)
port=$(pactl list sinks | sed -n 's/^\tActive Port: //p' | head -n 1)

wait_until 120 test -s offset
offset=$(cat offset)
[ "$offset" -ge 0 ]
pactl set-port-latency-offset "$card" "$port" "$offset"
pactl list sinks >sinks.stated
TALVENOR_PLAYER=/share/ttsplayer TALVENOR_SERIES=/share/stated.series ./guest_series_test
pactl set-port-latency-offset "$card" "$port" 0
TALVENOR_PLAYER=/share/ttsplayer TALVENOR_SERIES=/share/unstated.series ./guest_series_test
pactl exit || true
