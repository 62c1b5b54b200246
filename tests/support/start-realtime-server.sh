#!/bin/bash
# Starts a private sound server for tests that record what it plays, then
# runs the main thread of each of its processes real-time where the system
# grants it.
#   start-realtime-server.sh SOUND_SERVER_SCRIPT DIR OPTIONS...
# A server's main thread carries every client's audio to its mixing thread
# (already real-time); at normal priority, beside the real-time threads of
# other players and servers on a busy two-core machine, it came late often
# enough that one recorded playback in ten had a dropout.
set -euo pipefail
script=$1
dir=$2
shift 2
# On the CPU that the tests which share it keep to (KeepToTheSoundCpu in
# process.h): the last one this process may use.
cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
taskset -c "$cpu" "$script" start "$dir" "$@"
while read -r pid; do
  chrt --rr -p 10 "$pid" 2>/dev/null || echo "start-realtime-server.sh: $pid stays at normal priority" >&2
done < "$dir/pids"
