#!/usr/bin/env bash
# The time of finding a run's fullest value before it starts (what the memory check costs), at each
# format's top bound in every rounding direction, on 1, 2 and all threads: a table of min and
# median seconds over ROUNDS runs (default 5). Usage: bench/fullest_value.sh [BUILD [ROUNDS]].
set -euo pipefail
source "$(dirname "$0")/timing.sh"
build=${1:-build}
rounds=${2:-5}
all=$(nproc)
echo "| format | bound | rounding | threads | count (exact) | min s | median s |"
echo "| --- | ---: | --- | ---: | ---: | ---: | ---: |"
for case in "binary32 16777216" "bfloat16 16777216" "binary16 65504" "binary32 4000000"; do
  set -- $case
  for rounding in nearest-even nearest-away toward-zero upward; do
    for threads in 1 2 "$all"; do
      out=$("$build/bench/fullest_value" "$1" "$2" "$rounding" "$rounds" "$threads")
      count=$(echo "$out" | head -1 | awk '{print $6 ($6 == $8 ? "" : " (bound " $8 ")")}')
      # The search's own seconds, as the helper times each search in its process.
      echo "| $1 | $2 | $rounding | $threads | $count | $(echo "$out" | awk '{print $NF}' | min_median " | ") |"
    done
  done
done
