#!/bin/sh
# systemctl --user start|restart|stop UNIT...: what a desktop login's user
# manager does with PipeWire's user units (pipewire, pipewire-pulse,
# wireplumber), for a root without systemd, where quick_start.sh runs the
# README's systemctl line against it as the desktop user. The units start
# on the login's session bus, which it starts first where there is none:
# pipewire, then WirePlumber and pipewire-pulse once pipewire listens; their
# output goes to ~/stand-in.log. It is a link to the script beside
# root_steps.sh (wait_until).
set -eu
. "$(dirname "$(readlink -f "$0")")/root_steps.sh"
[ "${1:-}" = --user ] && [ $# -ge 3 ] || { echo "systemctl stand-in: systemctl --user start|restart|stop UNIT..." >&2; exit 1; }
verb=$2
shift 2
run=$XDG_RUNTIME_DIR/stand-in
log=$HOME/stand-in.log
mkdir -p "$run"
units=
for unit; do
  unit=${unit%.service}
  case "$unit" in pipewire|pipewire-pulse|wireplumber) units="$units $unit" ;;
  *) echo "systemctl stand-in: no unit $unit" >&2; exit 5 ;;
  esac
done

# A process that has ended, or is left as a zombie for its new parent.
ended() {
  [ ! -e "/proc/$1" ] || [ "$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null)" = Z ]
}
answers() {
  "$@" >/dev/null 2>&1
}
stop() {
  [ -f "$run/$1.pid" ] || return 0
  pid=$(cat "$run/$1.pid")
  rm "$run/$1.pid"
  kill "$pid" 2>/dev/null || return 0
  wait_until 5 ended "$pid" || { echo "systemctl stand-in: $1 did not stop" >&2; exit 1; }
}
start() {
  setsid "$1" >>"$log" 2>&1 </dev/null &
  echo $! >"$run/$1.pid"
}

case "$verb" in
stop|restart)
  for unit in wireplumber pipewire-pulse pipewire; do
    case " $units " in *" $unit "*) stop "$unit" ;; esac
  done ;;
start) ;;
*) echo "systemctl stand-in: no verb $verb" >&2; exit 1 ;;
esac
[ "$verb" != stop ] || exit 0
if [ ! -S "$XDG_RUNTIME_DIR/bus" ]; then
  dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --fork --nopidfile >>"$log" 2>&1
fi
case " $units " in *" pipewire "*)
  start pipewire
  wait_until 10 answers pw-cli info 0 || { echo "systemctl stand-in: pipewire does not answer" >&2; exit 1; } ;;
esac
for unit in wireplumber pipewire-pulse; do
  case " $units " in *" $unit "*) start "$unit" ;; esac
done
case " $units " in *" pipewire-pulse "*)
  wait_until 10 answers pactl info || { echo "systemctl stand-in: pipewire-pulse does not answer" >&2; exit 1; } ;;
esac
