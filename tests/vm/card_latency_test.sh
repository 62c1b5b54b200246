#!/bin/bash
# talvenor-card-latency at the guest's HDA card through a loopback cable:
# QEMU plays the card's output on a null sink of a private PulseAudio here
# and records the card's input from that sink's monitor. Twice cabled,
# each burst must come back and the round trips agree; with the input's
# capture switched off, none comes back and the command says so.
#   card_latency_test.sh SOUND_VM SOUND_SERVER COMMAND ROOT_STEPS WORK
set -euo pipefail
sound_vm=$1 sound_server=$2 command=$3 root_steps=$4 work=$5
. "$root_steps"
rm -rf "$work"
mkdir -p "$work/share"
"$sound_server" start "$work/server" --server pulseaudio --outputs speakers >"$work/env" ||
  fail "starting the private PulseAudio"
trap '"$sound_server" stop "$work/server"' EXIT
eval "$(cat "$work/env")"
cp "$command" "$work/share/"
cat >"$work/share/job" <<'JOB'
cd /share
amixer -q -c Intel sset Master 0dB unmute
amixer -q -c Intel sset Capture 0dB cap
for run in 1 2; do
  ./talvenor-card-latency hw:Intel,0 >"cabled.$run" 2>&1 || { cat "cabled.$run"; exit 1; }
done
amixer -q -c Intel sset Capture nocap
status=0
./talvenor-card-latency hw:Intel,0 >uncabled 2>&1 || status=$?
echo "$status" >uncabled.status
JOB
step "the guest, its card looped back through the sink speakers"
"$sound_vm" run --cards hda --cpus 1 --audio loop:speakers --limit 240 "$work/share" ||
  fail "the guest's job" "$work/share/job.out" "$work/share/job.err"

# ms_of FILE TEXT: the first figure on FILE's line that starts with TEXT.
ms_of() { sed -n "s/^$2[^0-9-]*\(-\{0,1\}[0-9.]*\) ms.*/\1/p" "$1" | head -n 1; }
for run in 1 2; do
  out=$work/share/cabled.$run
  cat "$out"
  grep -q '^hw:Intel,0: 10 of 10 bursts came back$' "$out" || fail "run $run: not every burst came back" "$out"
  grep -Eq '^PulseAudio: pactl set-port-latency-offset CARD PORT [0-9]+$' "$out" || fail "run $run: no offset to state" "$out"
  grep -Eq '^PipeWire: latency.internal.ns = [0-9]+$' "$out" || fail "run $run: no figure for PipeWire" "$out"
  spread=$(sed -n 's/.*(lowest \([0-9.]*\), highest \([0-9.]*\)).*/\2 - \1/p' "$out")
  awk "BEGIN { exit !($spread <= 5) }" || fail "run $run: the round trips are more than 5 ms apart ($spread)" "$out"
done
share1=$(ms_of "$work/share/cabled.1" "the output's share")
share2=$(ms_of "$work/share/cabled.2" "the output's share")
awk "BEGIN { d = $share1 - $share2; exit !(d <= 2 && d >= -2) }" ||
  fail "the two runs' shares are more than 2 ms apart ($share1, $share2 ms)"
cat "$work/share/uncabled"
[ "$(cat "$work/share/uncabled.status")" = 1 ] || fail "with the capture off the command did not fail"
grep -q '^talvenor-card-latency: none of 10 bursts came back on hw:Intel,0' "$work/share/uncabled" ||
  fail "with the capture off the command did not say that no burst came back" "$work/share/uncabled"
echo "the output's share: $share1 and $share2 ms"
