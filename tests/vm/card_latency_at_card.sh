#!/bin/bash
# In a guest with the HDA card alone, its output looped back to its input
# (card_latency_at_card_test): the guest's clock on the serial port; bursts
# on hw:Intel,0 beside the driver's delay, for the host to time where the
# output arrives; talvenor-card-latency twice (cabled.1, cabled.2), and once
# with the input's capture switched off (uncabled, its status in
# uncabled.status).
set -euo pipefail
cd /share
. ./root_steps.sh
wait_until 30 test -e /dev/virtio-ports/talvenor
./vm_guest clock /dev/virtio-ports/talvenor &
amixer -q -c Intel sset Master 0dB unmute
amixer -q -c Intel sset Capture 0dB cap
./vm_guest bursts hw:Intel,0 bursts
for run in 1 2; do
  ./talvenor-card-latency hw:Intel,0 >"cabled.$run" 2>&1 || { cat "cabled.$run" >&2; exit 1; }
done
amixer -q -c Intel sset Capture nocap
status=0
./talvenor-card-latency hw:Intel,0 >uncabled 2>&1 || status=$?
echo "$status" >uncabled.status
