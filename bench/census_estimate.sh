#!/usr/bin/env bash
# Measures the census counted apart against its cost model, for the scale of collision::predicted_census_cpu_seconds.
# Usage: bench/census_estimate.sh BUILD_DIR [RUNS] [BOUND...]
#   (default: 3 runs at 100000 1000000 4000000 16777216, census alone, on every thread; prints a
#   Markdown table: the model's CPU-seconds, the CPU-seconds measured (min / median of the runs,
#   user + system), their ratio at the median, the prediction the program warns with, and the wall
#   seconds min / median)
set -euo pipefail

build=${1:?give the build folder}
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
bounds=("$@")
((${#bounds[@]} > 0)) || bounds=(100000 1000000 4000000 16777216)
sweep="$build/apps/collision_sweep"
model="$build/bench/census_model"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# min / median of one column of numbers.
min_median() {
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f\n", v[1], m }'
}

echo "| N | model CPU s | measured CPU s (min / median) | median / model | predicted CPU s | wall s (min / median) |"
echo "| --- | --- | --- | --- | --- | --- |"
for n in "${bounds[@]}"; do
  read -r model_seconds predicted pieces < <("$model" "$n")
  : > "$work/cpu"
  : > "$work/wall"
  for ((r = 0; r < runs; ++r)); do
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$sweep" --limit "$n" --no-lines --histogram "$work/h" > /dev/null 2>&1
    awk '{ print $1 }' "$work/time" >> "$work/wall"
    awk '{ print $2 + $3 }' "$work/time" >> "$work/cpu"
  done
  read -r cpu_min cpu_median < <(min_median < "$work/cpu")
  read -r wall_min wall_median < <(min_median < "$work/wall")
  ratio=$(awk -v c="$cpu_median" -v m="$model_seconds" 'BEGIN { printf "%.2f", c / m }')
  echo "| $n | $model_seconds | $cpu_min / $cpu_median | $ratio | $predicted | $wall_min / $wall_median |"
done
