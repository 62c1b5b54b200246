# Sourced by the scripts that run in a fresh Debian root with nothing of
# this tree (in_root.sh, quick_start.sh, copied in beside them), by the
# station's tests, and by the guest's jobs (tests/vm).
#   step TEXT                    prints TEXT as the next step
#   fail TEXT [LOG...]           says TEXT and the end of each LOG, exits 1
#   wait_until SECONDS COMMAND...
#                                true once COMMAND succeeds, false after
#                                SECONDS

step() { echo "-- $*"; }

fail() {
  echo "FAILED: $1" >&2
  shift
  for log in "$@"; do
    echo "---- $log" >&2
    tail -n 40 "$log" >&2 || true
  done
  exit 1
}

wait_until() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
