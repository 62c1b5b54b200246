#!/bin/bash
# Runs as root inside a fresh Debian root: follows the README's quick start
# as a new user would, its commands word for word (clean_root_test.sh took
# them from the README into quick-start/ beside this script, one file a
# block), with the package file in ./build-package/ in place of building it.
# Then the tone must be at the default sink and talvenor-check must name
# what a machine without a sound card leaves it, and nothing else that
# fails: PulseAudio's null sink auto_null, and on PipeWire (whose default
# sink is then the announcement sink itself) no output.
#   quick_start.sh pulseaudio|pipewire PACKAGE.deb
# pulseaudio: a machine with no sound server, without systemd. pipewire: a
# desktop's PipeWire for the account (pipewire-pulse, WirePlumber, a session
# bus), which a root without systemd has only through a stand-in for the
# user manager's systemctl --user (pipewire-desktop.sh).
set -euo pipefail
server=$1
deb=$2
work=$(dirname "$deb")
blocks=$work/quick-start
export DEBIAN_FRONTEND=noninteractive
. "$work/root_steps.sh"

# The quick start's commands as root: its package line is the file at hand,
# and it ends by switching to the account (su - ACCOUNT).
mkdir -p "$work/build-package"
cp "$deb" "$work/build-package/"
grep -qx 'scripts/package.sh' "$blocks/as-root" || fail "the quick start's first line is not scripts/package.sh" "$blocks/as-root"
account=$(sed -n 's/^su - \([a-z][a-z0-9_-]*\)$/\1/p' "$blocks/as-root")
[ -n "$account" ] && [ "$(tail -n 1 "$blocks/as-root")" = "su - $account" ] ||
  fail "the quick start's commands as root do not end with su - ACCOUNT" "$blocks/as-root"
sed '/^scripts\/package.sh$/d; $d' "$blocks/as-root" >"$work/as-root.sh"

step "apt-get update"
apt-get update -qq >"$work/apt.log" 2>&1 || fail "apt-get update" "$work/apt.log"
if [ "$server" = pipewire ]; then
  step "a desktop's PipeWire: pipewire-pulse, WirePlumber and a session bus"
  apt-get install -y -qq --no-install-recommends pipewire-pulse wireplumber dbus-daemon >>"$work/apt.log" 2>&1 ||
    fail "apt-get install pipewire-pulse wireplumber dbus-daemon" "$work/apt.log"
  ln -s "$work/pipewire-desktop.sh" /usr/local/bin/systemctl
  cp -r "$work/wireplumber" /etc/wireplumber
fi

step "what the install would take with the package's recommendations"
# apt's own summary, the new packages and the disk space, before anything
# is installed.
(cd "$work" && apt-get install --assume-no ./build-package/*.deb) >"$work/recommends.log" 2>&1 || true
grep -E 'newly installed|disk space' "$work/recommends.log" | sed 's/^/   with recommends: /'

step "the quick start's commands as root"
# apt-get asks before it installs; here the answer is yes.
printf 'APT::Get::Assume-Yes "true";\n' >"$work/assume-yes.conf"
(cd "$work" && APT_CONFIG=$work/assume-yes.conf bash -e "$work/as-root.sh") >"$work/as-root.log" 2>&1 ||
  fail "the quick start's commands as root" "$work/as-root.log"
grep -E 'newly installed|disk space' "$work/as-root.log" | sed 's/^/   as the quick start installs: /'
installed() { dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
if [ "$server" = pipewire ]; then
  ! installed pulseaudio || fail "the package brought PulseAudio to a PipeWire machine" "$work/as-root.log"
else
  installed pulseaudio || fail "the package brought no sound server" "$work/as-root.log"
fi
id "$account" >/dev/null || fail "the quick start made no account $account"

# The account's session: none without systemd (su gives a login shell and
# no runtime folder); a desktop's login has its runtime folder and session
# bus, and its PipeWire running.
session=
if [ "$server" = pipewire ]; then
  uid=$(id -u "$account")
  install -d -o "$account" -g "$account" -m 0700 "/run/user/$uid"
  session="export XDG_RUNTIME_DIR=/run/user/$uid DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus;"
  su - "$account" -c "$session systemctl --user start pipewire pipewire-pulse wireplumber" >"$work/desktop.log" 2>&1 ||
    fail "the desktop's PipeWire did not start" "$work/desktop.log" /home/"$account"/stand-in.log
fi
as_account() {
  su - "$account" -c "$session $1"
}

step "the quick start's $server commands as $account"
as_account "$(cat "$blocks/$server")" >"$work/server.log" 2>&1 || fail "the quick start's $server commands" "$work/server.log"
[ ! -s "$work/server.log" ] || fail "the quick start's $server commands printed something" "$work/server.log"
as_account "pactl info" >"$work/info.log" 2>&1 || fail "no server answers $account" "$work/info.log"

step "the check tone, recorded at the default sink"
[ "$(sed -n 1p "$blocks/check")" = "talvenor-play --tone" ] && [ "$(sed -n 2p "$blocks/check")" = talvenor-check ] &&
  [ "$(wc -l <"$blocks/check")" -eq 2 ] || fail "the quick start's check is not talvenor-play --tone, then talvenor-check" "$blocks/check"
recording=/tmp/tone.raw
# Its pid is the shell's that becomes parec, under su's.
as_account "echo \$\$ >/tmp/parec.pid && exec parec --device=@DEFAULT_MONITOR@ --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 >$recording" \
  2>"$work/parec.err" &
recorder=$!
recording() { as_account "pactl list short source-outputs" 2>/dev/null | grep -q .; }
wait_until 10 recording || fail "parec did not start" "$work/parec.err"
as_account "talvenor-play --tone" >"$work/tone.events" 2>"$work/tone.err" ||
  fail "talvenor-play --tone failed" "$work/tone.events" "$work/tone.err"
printf '%s\n' '{"event":"ready","id":0,"frames":0}' \
  '{"event":"loaded","id":1,"frames":48000}' '{"event":"completed","id":1,"frames":0}' |
  cmp -s - "$work/tone.events" || fail "unexpected events from talvenor-play" "$work/tone.events"
# The tone has left the default sink by "completed"; what the monitor has
# yet to deliver comes within its latency.
sleep 0.5
kill "$(cat /tmp/parec.pid)"
wait "$recorder" || true
# One second of 440 Hz at half scale: its span, peak and zero crossings on
# the left channel, the frames above a hundredth of full scale counted as
# the tone's.
measured=$(od -An -v -td2 -w4 "$recording" | awk '
  { left[++frame] = $1 + 0 }
  $1 > 327 || $1 < -327 { if (!first) first = frame; last = frame }
  END {
    for (i = first; i <= last; i++) {
      if (left[i] > peak) peak = left[i]
      if (-left[i] > peak) peak = -left[i]
      if (i > first && (left[i] >= 0) != (left[i - 1] >= 0)) crossings++
    }
    frames = first ? last - first + 1 : 0
    printf "%d %d %.1f", frames, peak, frames ? crossings / 2 / (frames / 48000) : 0 }')
read -r frames peak hertz <<<"$measured"
echo "   recorded: $frames frames of sound, peak $peak, $hertz Hz"
[ "$frames" -ge 47900 ] && [ "$frames" -le 48100 ] && [ "$peak" -ge 16000 ] && [ "$peak" -le 16500 ] &&
  awk -v hertz="$hertz" 'BEGIN { exit !(hertz >= 438 && hertz <= 442) }' ||
  fail "the default sink did not get one second of 440 Hz at half scale ($measured)"

step "talvenor-check"
status=0
as_account talvenor-check >"$work/check.out" 2>&1 || status=$?
sed 's/^/   /' "$work/check.out"
[ "$status" -eq 1 ] || fail "talvenor-check exited with status $status, not 1" "$work/check.out"
if [ "$server" = pipewire ]; then
  finding='FAIL  no-output: talvenor_announcement passes what it plays to no other sink: the default output is talvenor_announcement itself'
else
  finding='FAIL  null-sink: talvenor_announcement leads to auto_null'
fi
grep -qF "$finding" "$work/check.out" || fail "talvenor-check did not say: $finding" "$work/check.out"
[ "$(grep -c '^FAIL' "$work/check.out")" -eq 1 ] || fail "talvenor-check named more than that" "$work/check.out"

# The account's PulseAudio, still up, makes way for the servers of the
# script that follows in this root.
[ "$server" != pulseaudio ] || as_account "pulseaudio --kill" || fail "the account's PulseAudio was gone"
