# Sourced by the scripts that print one line per step and keep the tools' own
# output in a log file, which a failing step names.
#   steps_log FILE          starts the log, emptying FILE
#   step TEXT               prints TEXT as the next step and marks it in the log
#   quiet COMMAND...        runs COMMAND with its output in the log
#   quiet_stdout COMMAND... the same, but COMMAND's standard output stays
# When COMMAND fails, the script says which step failed and where its output
# is, shows the end of it and exits with COMMAND's status.

steps_log() {
  steps_file=$1
  steps_current=
  mkdir -p "$(dirname "$steps_file")"
  : >"$steps_file"
}

step() {
  steps_current=$1
  echo "$1"
  printf '\n==> %s\n' "$1" >>"$steps_file"
}

steps_failed() {
  echo "${0##*/}: \"$steps_current\" failed (status $1); its output is in $steps_file, ending:" >&2
  tail -n 15 "$steps_file" | sed 's/^/    /' >&2
  exit "$1"
}

quiet() {
  local status=0
  "$@" >>"$steps_file" 2>&1 || status=$?
  [ "$status" -eq 0 ] || steps_failed "$status"
}

quiet_stdout() {
  local status=0
  "$@" 2>>"$steps_file" || status=$?
  [ "$status" -eq 0 ] || steps_failed "$status"
}
