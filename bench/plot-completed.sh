#!/bin/bash
# Draws item 9's clips: for each setup, every clip's "completed" (pacat's
# exit) against the moment its last sample left the slowest card, one
# column of points per player, as an SVG.
#   bench/plot-completed.sh CLIPS.tsv PICTURE.svg
# CLIPS.tsv has a line per clip: setup, player, clip, margin in ms, start
# delay in ms, tab-separated.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: plot-completed.sh CLIPS.tsv PICTURE.svg" >&2; exit 2; }
data=$1
picture=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Setups and players numbered in the order they first appear; each point at
# its setup's place, shifted by its player's and spread a little so that
# equal values stay apart.
awk -F'\t' -v points="$work/points" -v setups="$work/setups" -v players="$work/players" '
  !($1 in setup) { setup[$1] = ++nsetups; print nsetups "\t" $1 > setups }
  !($2 in player) { player[$2] = ++nplayers; print nplayers "\t" $2 > players }
  { print setup[$1] "\t" player[$2] "\t" $4 "\t" $3 > points }' "$data"
nsetups=$(wc -l < "$work/setups")
nplayers=$(wc -l < "$work/players")
{
  echo "set terminal svg size $((200 + 90 * nsetups)),600 dynamic font 'sans,11'"
  echo "set output '$picture'"
  echo "set datafile separator '\t'"
  echo "set ylabel '\"completed\" − last sample out of the slowest card (ms); below 0 is early'"
  echo "set grid ytics"
  echo "set offsets 0, 0, graph 0.05, graph 0.05"
  echo "set xrange [0.4:$nsetups.6]"
  echo "set xtics rotate by -35 left font 'sans,9'"
  printf 'set xtics ('
  awk -F'\t' '{ printf "%s\"%s\" %d", (NR > 1 ? ", " : ""), $2, $1 }' "$work/setups"
  echo ')'
  echo "set key outside top center horizontal"
  echo "set arrow from 0.4,-2 to $nsetups.6,-2 nohead dashtype 2 linecolor rgb 'red'"
  printf 'plot '
  awk -F'\t' -v n="$nplayers" -v points="$work/points" '{
    offset = (n > 1) ? ($1 - 1 - (n - 1) / 2) * 0.7 / n : 0
    printf "%s\"%s\" using ($2 == %d ? $1 + %f + (rand(0) - 0.5) * %f : NaN):3 with points pointtype 7 pointsize 0.35 title \"%s\"",
      (NR > 1 ? ", " : ""), points, $1, offset, 0.6 / n, $2
  }' "$work/players"
  echo
} > "$work/plot.gp"
gnuplot "$work/plot.gp"
