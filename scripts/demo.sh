#!/bin/bash
# Speaks a sample announcement through ttsplayer on a private sound server
# set up as a station's is: the shipped announcement sink (config/) forwards
# to the default output, here a null sink "speakers" standing in for the
# machine's speakers. Records what reached the speakers into
# out/announcement.wav. Installs what is missing and builds first. Prints
# one line per step; the tools' own output goes to out/demo.log.
#   scripts/demo.sh [pulseaudio|pipewire]     (default: pulseaudio)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sound_server=${1:-pulseaudio}
case "$#:$sound_server" in
  [01]:pulseaudio|[01]:pipewire) ;;
  *) echo "usage: scripts/demo.sh [pulseaudio|pipewire]" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-$root/build}
out=$root/out
text="Attention please. The train to Talvenor departs from platform two."
. "$root/scripts/steps.sh"
steps_log "$out/demo.log"

step "Installing what is missing"
quiet "$root/scripts/deps.sh"
step "Building ttsplayer and the reference client"
quiet cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON
quiet cmake --build "$build" -j"$(nproc)" --target ttsplayer reference_client

mkdir -p "$out"
# A recording left by an earlier run would pass for this one's if this run
# failed before writing its own.
rm -f "$out/announcement.wav"
# The private server's directory, removed with its logs at the end.
server=$(mktemp -d -t talvenor-demo.XXXXXX)
recorder=
client=
# Runs however the demo ends: on a failed step, on an interrupt or at the
# end. Every command is checked here, since set -e would end the trap at
# the first one that fails and leave the rest running.
cleanup() {
  local status=$? log
  if [ -n "$client" ]; then kill "$client" 2>/dev/null || true; fi
  if [ -n "$recorder" ]; then kill "$recorder" 2>/dev/null || true; fi
  "$root/scripts/sound-server.sh" stop "$server" || true
  # The server's own logs go with its directory; a failed run keeps them
  # at the end of the demo's log.
  if [ "$status" -ne 0 ]; then
    for log in "$server"/*.log; do
      if [ -s "$log" ]; then printf '\n==> %s\n' "$(basename "$log")" && cat "$log"; fi
    done >>"$steps_file" 2>/dev/null || true
  fi
  rm -rf "$server" "$out/announcement.raw" "$out/recording.raw" "$out/speech.wav"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
step "Starting a private sound server with the shipped sink on stand-in speakers"
# The speakers' monitor is recorded while the player comes and goes, which
# over shared memory can abort PulseAudio (16 now and then, 17 often; see
# tests/ttsplayer/server/CMakeLists.txt): audio goes over the socket.
server_env=$(quiet_stdout "$root/scripts/sound-server.sh" start "$server" --server "$sound_server" \
  --setup single --without-shm)
eval "$server_env"

step "Speaking the announcement with espeak-ng"
# The player takes 48 kHz stereo signed 16-bit little-endian PCM, nothing else.
quiet espeak-ng -w "$out/speech.wav" "$text"
quiet sox "$out/speech.wav" -t raw -r 48000 -c 2 -b 16 -e signed-integer -L "$out/announcement.raw"

step "Playing it through ttsplayer and recording the speakers"
# Record the speakers' monitor from before the first sample, in small
# fragments so that nothing is left queued at the server when the recorder
# stops.
parec --device=speakers.monitor --raw --format=s16le --rate=48000 \
  --channels=2 --latency-msec=20 >"$out/recording.raw" 2>>"$steps_file" &
recorder=$!
recording() {
  for _ in $(seq 100); do
    # Not grep -q: under pipefail, a grep that stops reading early fails
    # the command it reads from.
    pactl list short source-outputs | grep . >/dev/null && return 0
    kill -0 "$recorder" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo.sh: no recording of speakers.monitor started within 10 s" >&2
  return 1
}
quiet recording

# The clip's length, and as long again for the player to open its output
# and drain it, plus a margin for a busy machine.
clip_seconds=$(( $(stat -c %s "$out/announcement.raw") / 192000 + 1 ))
limit=$(( 2 * clip_seconds + 20 ))
# In the background, so that an interrupt is taken at once; timeout passes
# it on to the client and the player.
play() {
  local status=0
  timeout "$limit" "$build/ttsplayer/reference_client" "$out/announcement.raw" \
    "$build/ttsplayer/ttsplayer" &
  client=$!
  wait "$client" || status=$?
  client=
  [ "$status" -ne 124 ] ||
    echo "demo.sh: no \"completed\" event from ttsplayer within $limit s for a clip of $clip_seconds s; stopped it" >&2
  return "$status"
}
echo "Events from ttsplayer:"
quiet_stdout play

# "completed" comes once the speakers have played the clip; give the
# monitor stream time to deliver the end before stopping the recorder.
sleep 0.5
kill "$recorder"
wait "$recorder" || true
recorder=
quiet sox -t raw -r 48000 -c 2 -b 16 -e signed-integer -L "$out/recording.raw" "$out/announcement.wav"
echo "Recording of the speakers: $out/announcement.wav" \
  "($(sox --i -D "$out/announcement.wav") s)"
