#!/usr/bin/env bash
# The table of docs/results/formats.md: for every named format and rounding direction, the
# smallest bound that prints a line, and the lines, highest count, its value and its first and last
# fraction at the default bound and at a large one.
# Usage: bench/formats_results.sh COLLISION_SWEEP [FORMAT...]
#   (default: every named format; prints Markdown rows. The large bound is the format's largest,
#   or the one where the record table holds about 10^8 lines (800 MB), whichever is smaller:
#   lines grow as about 0.6 N^2 2^-precision. Each run's wall seconds are given.)
set -euo pipefail

sweep=${1:?give the collision_sweep to run}
shift
formats=("$@")
((${#formats[@]} > 0)) || formats=(binary32 bfloat16 binary16 tf32 fp8-e4m3 fp8-e5m2 fp6-e3m2 fp6-e2m3 fp4-e2m1)
roundings=(nearest-even nearest-away toward-zero upward)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# field NAME: the value of "NAME: value" in the last summary.
field() { sed -n "s/^$1: //p" "$work/err"; }

# Runs the sweep with "$@" --summary, the lines counted, the summary in $work/err; prints
# "lines | highest count | value | first | last | seconds".
run() {
  local start end lines
  start=$(date +%s.%N)
  lines=$("$sweep" "$@" --summary 2> "$work/err" | wc -l)
  end=$(date +%s.%N)
  printf '%s | %s | %s | %s | %s | %.1f' "$lines" "$(field 'highest count')" "$(field 'quotient (hex)')" \
    "$(field 'first fraction')" "$(field 'last fraction')" "$(echo "$end - $start" | bc)"
}

# The smallest N at which some value holds 3 fractions: counts only grow with N, so N doubles
# until one does, then the interval is halved. "-" when none does up to the largest bound.
smallest_printing() {
  local format=$1 rounding=$2 largest=$3 low=1 high=1 middle
  highest_at() {
    "$sweep" --format "$format" --rounding "$rounding" --limit "$1" --summary 2> "$work/err" > /dev/null
    field 'highest count'
  }
  while (($(highest_at "$high") < 3)); do
    ((high < largest)) || { echo -; return; }
    low=$((high + 1))
    high=$((2 * high > largest ? largest : 2 * high))
  done
  while ((low < high)); do
    middle=$(((low + high) / 2))
    if (($(highest_at "$middle") >= 3)); then high=$middle; else low=$((middle + 1)); fi
  done
  echo "$low"
}

echo "| format | rounding | first line at N | N | lines | highest count | value | first | last | s | large N | lines | highest count | value | first | last | s |"
echo "| --- | --- | ---: | ---: | ---: | ---: | --- | --- | --- | ---: | ---: | ---: | ---: | --- | --- | --- | ---: |"
for format in "${formats[@]}"; do
  read -r precision largest default < <("$sweep" --list-formats | awk -v f="$format" '$1 == f { print $4, $7, $8 }')
  large=$(awk -v p="$precision" -v m="$largest" 'BEGIN { n = sqrt(1e8 * 2 ^ p / 0.6); if (n > m) n = m; print int(n) }')
  for rounding in "${roundings[@]}"; do
    first=$(smallest_printing "$format" "$rounding" "$largest")
    at_default=$(run --format "$format" --rounding "$rounding")
    at_large=$(run --format "$format" --rounding "$rounding" --limit "$large")
    echo "| $format | $rounding | $first | $default | $at_default | $large | $at_large |"
  done
done
