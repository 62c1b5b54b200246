#!/bin/bash
# In a guest with the HDA card alone, its output the host's speakers
# (player_at_card_test): the guest's clock on the serial port; bursts on
# hw:Intel,0 beside the driver's delay, for the host to time; then the sound
# server on the card with the shipped one-output setup, the delay the host
# measured stated as a station states it (PulseAudio: the port's latency
# offset; PipeWire: the shipped WirePlumber rule), a series through one
# player, and a series with nothing stated; on PipeWire nodes.stated and
# nodes.unstated hold its nodes after each, answers.* pipewire-pulse's
# answers to the player's latency queries; check.* what talvenor-check said
# before each series, and its status.
#   player_at_card.sh pulseaudio|pipewire
set -eEuo pipefail
trap 'echo "player_at_card.sh: line $LINENO failed" >&2' ERR
cd /share
server=$1
. ./root_steps.sh
wait_until 30 test -e /dev/virtio-ports/talvenor
./vm_guest clock /dev/virtio-ports/talvenor &
# The driver starts muted; QEMU applies the mixer to the samples, and at
# 0 dB leaves them as they are.
amixer -q -c Intel sset Master 0dB unmute
./vm_guest bursts hw:Intel,0 bursts
touch bursts.done

export HOME=/root XDG_RUNTIME_DIR=/run/talvenor
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
# pactl must not start a PulseAudio of its own before pipewire-pulse listens.
mkdir -p ~/.config/pulse
echo 'autospawn = no' >~/.config/pulse/client.conf
has_sink() {
  local sinks
  sinks=$(pactl list short sinks 2>/dev/null) && grep -q "$1" <<<"$sinks"
}
# The one-output loopback's playback side linked to the card: before that
# the announcement sink has no driver, and a player's stream no timing.
linked() {
  local links
  links=$(pw-link -l) && grep -A1 '^talvenor_announcement.forward:output_FL' <<<"$links" | grep -q "|-> $node:"
}
series() {  # series NAME: a series through one player, then what reached it
  local status=0
  ./talvenor-check >"check.$1" 2>&1 || status=$?
  echo "$status" >"check.$1.status"
  TALVENOR_PLAYER=/share/ttsplayer TALVENOR_SERIES="/share/$1.series" ./guest_series_test
  if [ "$server" = pipewire ]; then
    pw-dump >"nodes.$1"
    # pipewire-pulse lists no sink's latency: what it answered the player's
    # latency queries instead, the most frequent first.
    grep -o 'delay:[0-9]*' "pipewire-pulse.$starts.log" | sort | uniq -c | sort -rn | head -n 3 >"answers.$1"
  fi
}
case "$server" in
pulseaudio)
  printf '.include /etc/pulse/default.pa\n.include /share/talvenor-announcement.pa\n' >station.pa
  pulseaudio -n -F station.pa --exit-idle-time=-1 --daemonize=no --log-target=file:/share/server.log \
    </dev/null >/dev/null 2>&1 &
  wait_until 30 has_sink talvenor_announcement
  card=$(pactl list short cards | cut -f2)
  port=$(pactl list sinks | sed -n 's/^\tActive Port: //p' | head -n 1)
  wait_until 120 test -s offset
  offset=$(cat offset)
  [ "$offset" -ge 0 ]
  pactl set-port-latency-offset "$card" "$port" "$offset"
  series stated
  pactl set-port-latency-offset "$card" "$port" 0
  series unstated
  pactl exit || true
  ;;
pipewire)
  # A desktop's PipeWire as its user manager starts it: a session bus, then
  # pipewire with the shipped one-output file, WirePlumber and
  # pipewire-pulse, started and stopped together.
  mkdir -p ~/.config/pipewire/pipewire.conf.d
  cp talvenor-announcement.conf ~/.config/pipewire/pipewire.conf.d/
  DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --nopidfile --print-address=1 \
                             --address="unix:path=$XDG_RUNTIME_DIR/bus")
  export DBUS_SESSION_BUS_ADDRESS
  # The guest's own settings, beside the station's files. WirePlumber
  # 0.4.13 here sometimes finds the card before its profiles are published,
  # and then neither it ("Best profile not found") nor pipewire-pulse ("No
  # such entity") can choose one and the card stays off: the card's own
  # profile logic (ACP's) chooses one as it opens it. And headroom, as
  # WirePlumber gives a virtual machine's cards (the guest hides that it is
  # one): under emulation PipeWire's writes came late without it, the card
  # ran dry, and the card's output lost up to 2% of its time and the
  # beginnings of the clips. PipeWire counts the headroom in the latency.
  mkdir -p ~/.config/wireplumber/main.lua.d ~/.config/wireplumber/wireplumber.conf.d
  cat >~/.config/wireplumber/main.lua.d/52-talvenor-guest.lua <<'EOF'
table.insert(alsa_monitor.rules, {
  matches = { { { "device.name", "matches", "alsa_card.*" } } },
  apply_properties = { ["api.acp.auto-profile"] = true },
})
table.insert(alsa_monitor.rules, {
  matches = { { { "node.name", "matches", "alsa_output.*" } } },
  apply_properties = { ["api.alsa.headroom"] = 1024 },
})
EOF
  cat >~/.config/wireplumber/wireplumber.conf.d/52-talvenor-guest.conf <<'EOF'
monitor.alsa.rules = [
  { matches = [ { device.name = "~alsa_card.*" } ], actions = { update-props = { api.acp.auto-profile = true } } }
  { matches = [ { node.name = "~alsa_output.*" } ], actions = { update-props = { api.alsa.headroom = 1024 } } }
]
EOF
  pids=() starts=0
  start_pipewire() {
    starts=$((starts + 1))
    pipewire >>pipewire.log 2>&1 &
    pids=($!)
    wait_until 10 pw-cli info 0 >/dev/null
    WIREPLUMBER_DEBUG=3 wireplumber >"wireplumber.$starts.log" 2>&1 &
    pids+=($!)
    # At the level that logs each latency answer.
    PIPEWIRE_DEBUG=mod.protocol-pulse:4 pipewire-pulse >"pipewire-pulse.$starts.log" 2>&1 &
    pids+=($!)
    wait_until 30 has_sink alsa_output
    node=$(pactl list short sinks | cut -f2 | grep '^alsa_output' | head -n 1)
    # WirePlumber starts a new card at a low volume; PulseAudio at 0 dB.
    pactl set-sink-volume "$node" 100%
    wait_until 30 linked
  }
  # A rule changed is read at the next start: all three are started again,
  # as a user manager restarts PipeWire's units.
  stop_pipewire() {
    kill "${pids[@]}"
    wait "${pids[@]}" || true
  }
  start_pipewire
  wait_until 120 test -s offset
  offset=$(cat offset)
  [ "$offset" -ge 0 ]
  # The shipped rule, its example node and figure replaced as its comment
  # says, for the WirePlumber of this release.
  case "$(wireplumber --version | sed -n 's/.*libwireplumber \([0-9.]*\).*/\1/p' | head -n 1)" in
  0.4.*) rules=~/.config/wireplumber/main.lua.d rule=51-talvenor-card-latency.lua ;;
  *) rules=~/.config/wireplumber/wireplumber.conf.d rule=51-talvenor-card-latency.conf ;;
  esac
  mkdir -p "$rules"
  sed -e "s/alsa_output\.usb-Example_Card-00\.analog-stereo/$node/" -e "s/30000000/${offset}000/" \
    "$rule" >"$rules/$rule"
  stop_pipewire
  start_pipewire
  series stated
  rm "$rules/$rule"
  stop_pipewire
  start_pipewire
  series unstated
  stop_pipewire
  ;;
*) echo "player_at_card.sh: no server $server" >&2; exit 2 ;;
esac
