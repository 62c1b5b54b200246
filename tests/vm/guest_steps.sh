# Sourced by the guest's jobs (server_claims.sh, player_at_card.sh), copied
# into the share beside them.
#   wait_until SECONDS COMMAND...  true once COMMAND succeeds, false after SECONDS

wait_until() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
