#!/bin/sh
# What alsa-utils say of every PCM device of the guest, into DIR: the device
# lists (aplay -l, arecord -l), each direction's hardware parameters
# (--dump-hw-params) and, per direction, a probe of each (channels, rate)
# pair: DIR/STREAM.hw:ID,DEV has a line "CHANNELS RATE yes|no" per pair, yes
# where aplay or arecord set exactly those channels and that rate (-v shows
# them; with a rate the device lacks they take the nearest with only a
# warning), and "inexact" after it where the device plays that rate only
# approximately (-v's exact rate, a fraction, is another: a divider's). Playback probes every pair up to the dump's most channels;
# capture, whose rates alone are reported, tries a rate's channel counts
# until one takes it, and says "- RATE yes|no".
#   alsa_reference.sh DIR
# Every probe is bounded. Devices are probed two at a time, playback first
# and then capture: a loopback card links one device's playback to the
# other's capture, and a probe of one must not hold the other.
set -eu
rates="48000 44100 96000 88200 192000 176400 32000 24000 22050 16000 8000"
# devices STREAM: hw:ID,DEV of each device of the list, one per line.
devices() {
  sed -n 's/^card [0-9]*: \([^ ]*\) \[.*\], device \([0-9]*\): .*/hw:\1,\2/p' "$dir/$1.list"
}

# probe STREAM DEVICE FORMAT CHANNELS RATE: whether the device takes them.
probe() {
  if [ "$1" = playback ]; then
    set -- "$2" "$4" "$5" timeout 10 aplay -v -D "$2" -t raw -f "$3" -c "$4" -r "$5" /dev/null
  else
    set -- "$2" "$4" "$5" timeout 10 arecord -v -D "$2" -t raw -f "$3" -c "$4" -r "$5" -s 1 /dev/null
  fi
  device=$1 channels=$2 rate=$3
  shift 3
  setup=$("$@" 2>&1) || return 1
  # Without a program per check: under emulation each costs a tenth of a second.
  case "$setup" in *"
  channels     : $channels
"*) ;; *) return 1 ;; esac
  case "$setup" in *"
  rate         : $rate
"*) ;; *) return 1 ;; esac
  # The exact rate as a fraction, not always in lowest terms: 1411200/32.
  fraction=${setup#*"exact rate   : "*"("}
  fraction=${fraction%%")"*}
  exact=yes
  [ "${fraction%/*}" -eq $((rate * ${fraction#*/})) ] || exact="yes inexact"
}

# one STREAM DEVICE: the dump and the probes of one direction of one device.
one() {
  stream=$1 device=$2
  out=$dir/$stream.$device
  if [ "$stream" = playback ]; then
    timeout 10 aplay --dump-hw-params -D "$device" -t raw /dev/null >"$out.dump" 2>&1 || true
  else
    timeout 10 arecord --dump-hw-params -D "$device" -t raw -s 1 /dev/null >"$out.dump" 2>&1 || true
  fi
  most=$(awk '/^CHANNELS:/ { gsub(/[][]/, ""); print $NF }' "$out.dump")
  formats=$(sed -n 's/^FORMAT: *//p' "$out.dump")
  format=${formats%% *}
  case " $formats " in *" S16_LE "*) format=S16_LE ;; esac
  : >"$out"
  [ -n "$most" ] || return 0
  if [ "$stream" = playback ]; then
    for channels in $(seq 1 "$most"); do
      for rate in $rates; do
        if probe "$stream" "$device" "$format" "$channels" "$rate"; then took=$exact; else took=no; fi
        echo "$channels $rate $took" >>"$out"
      done
    done
  else
    for rate in $rates; do
      took=no
      for channels in $(seq 1 "$most"); do
        if probe "$stream" "$device" "$format" "$channels" "$rate"; then took=$exact; break; fi
      done
      echo "- $rate $took" >>"$out"
    done
  fi
}

if [ "${1:-}" = --one ]; then
  dir=$2
  one "$3" "$4"
  exit
fi
dir=$1
mkdir -p "$dir"
aplay -l >"$dir/playback.list" 2>&1 || true
arecord -l >"$dir/capture.list" 2>&1 || true
for stream in playback capture; do
  devices "$stream" | while read -r device; do echo "$stream $device"; done |
    xargs -r -P 2 -L 1 sh "$0" --one "$dir"
done
