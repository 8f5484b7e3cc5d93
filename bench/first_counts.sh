#!/usr/bin/env bash
# The smallest bound N at which some value holds 3, 10 and 100 fractions, for the formats of 8
# exponent bits and precision 2 to 24 (e8m1 .. e8m23), ties to even; with gnuplot, their picture.
# Usage: bench/first_counts.sh COLLISION_SWEEP [PICTURE.png]
#   (prints a Markdown table; counts only grow with N, so each N is found by doubling, then
#   halving the interval, with pruned --summary runs)
set -euo pipefail

sweep=${1:?give the collision_sweep to run}
picture=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

highest() {  # highest FORMAT N: the highest count at bound N
  "$sweep" --format "$1" --limit "$2" --summary 2>&1 > /dev/null | sed -n 's/^highest count: //p'
}

# smallest FORMAT K: the least N whose highest count is at least K; "-" past the largest bound.
smallest() {
  local format=$1 k=$2 low=1 high=2 middle
  local largest=16777216
  while (($(highest "$format" "$high") < k)); do
    low=$((high + 1))
    ((high < largest)) || { echo -; return; }
    high=$((2 * high > largest ? largest : 2 * high))
  done
  while ((low < high)); do
    middle=$(((low + high) / 2))
    if (($(highest "$format" "$middle") >= k)); then high=$middle; else low=$((middle + 1)); fi
  done
  echo "$low"
}

echo "| precision | format | some value holds 3 at N = | 10 | 100 |"
echo "| ---: | --- | ---: | ---: | ---: |"
for ((p = 2; p <= 24; ++p)); do
  format="e8m$((p - 1))"
  row=("$p" "$format" "$(smallest "$format" 3)" "$(smallest "$format" 10)" "$(smallest "$format" 100)")
  echo "| ${row[0]} | ${row[1]} | ${row[2]} | ${row[3]} | ${row[4]} |"
  echo "${row[0]} ${row[2]} ${row[3]} ${row[4]}" >> "$work/points"
done

if [[ -n "$picture" ]]; then
  gnuplot <<GNUPLOT
set terminal pngcairo size 1000,650 font 'Sans,12' linewidth 1.5
set output '$picture'
set title "The smallest bound N at which some value holds k fractions\\n{/*0.85 formats of 8 exponent bits (e8m1 .. e8m23), ties to even}"
set xlabel 'precision (significand bits)'
set ylabel 'N'
set logscale y
set format y '10^{%L}'
set grid xtics ytics mytics lc rgb '#dddddd' lt 1
set key top left
set xrange [1.5:24.5]
set xtics 2, 2, 24
plot '$work/points' using 1:2 with linespoints pt 7 title 'k = 3', \
     '' using 1:3 with linespoints pt 5 title 'k = 10', \
     '' using 1:4 with linespoints pt 9 title 'k = 100'
GNUPLOT
fi
