#!/bin/bash
# Installs what is missing, builds Release and runs every benchmark on a
# private sound server; prints a Markdown table.
#   scripts/bench.sh [--short] [--before REV] [--drain-rules] [--main-loops] [bench/run.sh options]
# --short (or BENCH_SHORT=1) makes a quick run. --before REV also times the
# player as it was at the commit REV; --drain-rules also times each
# candidate drain rule of bench/drain-rules/ (a patch of HEAD's
# ttsplayer/resident.h), --main-loops each other main loop of
# bench/main-loops/ (a patch of HEAD's ttsplayer/pulse_output.*). Those
# players are built from a worktree of the commit, so uncommitted changes
# do not reach them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
usage="usage: bench.sh [--short] [--before REV] [--drain-rules] [--main-loops] [bench/run.sh options]"
before=
variants=()
options=()
while [ $# -gt 0 ]; do
  case "$1" in
  --before) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; before=$2; shift 2 ;;
  --drain-rules) variants+=(drain-rules); shift ;;
  --main-loops) variants+=(main-loops); shift ;;
  *) options+=("$1"); shift ;;
  esac
done

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target ttsplayer pcmscan player_bench latency_probe \
  pcmscan_walk_layer alsa_fixture_plugin virtual_card_plugin slow_link_bench underflow_probe >/dev/null

# Builds the player of commit REV, with PATCH applied if given, in
# $build/players/NAME; prints the program's path.
worktree=
player_at() {  # player_at NAME REV [PATCH]
  local dir=$build/players/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  worktree=$dir/source
  git -C "$root" worktree add --quiet --detach "$worktree" "$2"
  [ -z "${3:-}" ] || git -C "$worktree" apply "$3"
  cmake -S "$worktree" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir/build" -j"$(nproc)" --target ttsplayer >/dev/null
  git -C "$root" worktree remove --force "$worktree"
  worktree=
  echo "$dir/build/ttsplayer/ttsplayer"
}
trap '[ -z "$worktree" ] || git -C "$root" worktree remove --force "$worktree"' EXIT

players=()
if [ -n "$before" ]; then
  player=$(player_at before "$before")
  players+=(--before "$player")
fi
for kind in "${variants[@]}"; do
  for patch in "$root/bench/$kind"/*.patch; do
    name=$(basename "$patch" .patch)
    player=$(player_at "$name" HEAD "$patch")
    players+=(--variant "$name=$player")
  done
done
"$root/bench/run.sh" "${players[@]}" "${options[@]}" "$build"
