#!/usr/bin/env bash
# Times the census counted apart (--no-lines, and with the record lines) against the census of every pair visited.
# Usage: bench/census_cost.sh BINARY [RUNS] [BOUND...]
#   (default: 3 runs at 1000000 4000000 16777216, on every thread; every pair is visited at the
#   bounds up to 10^6 only, once, and projected above from its rate there as N^2 pairs; prints a
#   Markdown table of min and median wall seconds, the CPU seconds and peak memory of the fastest
#   run, and checks that all the files of one bound are byte for byte the same)
set -euo pipefail

binary=${1:?give the collision_sweep to measure}
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
bounds=("$@")
((${#bounds[@]} > 0)) || bounds=(1000000 4000000 16777216)
every_pair_up_to=${EVERY_PAIR_UP_TO:-1000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run of "$@": prints "wall cpu peak_kib"; the files it writes stay in $work.
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null
  awk '{ printf "%.2f %.1f %d\n", $1, $2 + $3, $4 }' "$work/time"
}

# min / median of the walls, with the CPU and memory of the fastest run, from "wall cpu kib" lines.
summary() {
  sort -g | awk '{ w[NR] = $1; c[NR] = $2; m[NR] = $3 } END {
    median = (NR % 2) ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2
    printf "%.2f / %.2f | %.0f | %.0f", w[1], median, c[1], m[1] / 1024 }'
}

same_files() {
  local n=$1 reference=$2 other
  for other in "${@:3}"; do
    cmp -s "$work/$reference.h" "$work/$other.h" && cmp -s "$work/$reference.p" "$work/$other.p" || { echo NO; return; }
  done
  echo yes
}

echo "| N | census alone, --no-lines (wall s min / median \\| CPU s \\| MiB) | with the record lines (same) | every pair (same; projected above $every_pair_up_to) | files alike |"
echo "| --- | --- | --- | --- | --- |"
rate=
for n in "${bounds[@]}"; do
  alone=() with_lines=()
  for ((r = 0; r < runs; ++r)); do
    alone+=("$(measure "$binary" --limit "$n" --no-lines --histogram "$work/alone.h" --profile "$work/alone.p")")
    with_lines+=("$(measure "$binary" --limit "$n" --histogram "$work/lines.h" --profile "$work/lines.p")")
  done
  every_text=- compared=(lines)
  if ((n <= every_pair_up_to)); then
    every=$(measure "$binary" --limit "$n" --every-pair --histogram "$work/every.h" --profile "$work/every.p")
    rate=$(awk -v n="$n" '{ printf "%.6g", $2 / (n * n) }' <<< "$every")  # CPU seconds a pair
    every_text=$(summary <<< "$every")
    compared+=(every)
  elif [[ -n "$rate" ]]; then
    every_text="projected: $(awk -v n="$n" -v r="$rate" 'BEGIN { printf "%.0f CPU s", r * n * n }')"
  fi
  echo "| $n | $(printf '%s\n' "${alone[@]}" | summary) | $(printf '%s\n' "${with_lines[@]}" | summary) | $every_text | $(same_files "$n" alone "${compared[@]}") |"
done
