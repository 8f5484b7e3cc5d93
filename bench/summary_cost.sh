#!/usr/bin/env bash
# Times --summary against a plain pruned run, and against an older build's --summary, on all threads.
# Usage: bench/summary_cost.sh NEW_BINARY [OLD_BINARY] [RUNS] [BOUND...]
#   (default: 3 runs at 100000 1000000 1500000; the old build runs once per bound from 10^6 on, as it
#   visits every pair; prints a Markdown table of min and median wall seconds, and checks that
#   both summaries agree but for the pairs visited and the wall time)
set -euo pipefail
# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"

new=${1:?give the collision_sweep to measure}
old=${2:-}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
bounds=("$@")
((${#bounds[@]} > 0)) || bounds=(100000 1000000 1500000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the wall seconds of one run of "$@", its summary (if any) left in $work/err.
wall() { wall_seconds /dev/null "$work/err" "$@"; }

# The summary but what differs from run to run: the count of pairs visited and the wall time.
figures() { sed -e 's/^pairs visited: [0-9]* of/pairs visited: of/' -e 's/^pairs visited: \([0-9]*\)$/pairs visited: of \1/' -e '/^wall time/d' "$1"; }

echo "| N | plain pruned (s, min / median) | new --summary | old --summary | same figures |"
echo "| --- | --- | --- | --- | --- |"
for n in "${bounds[@]}"; do
  plain=() summary=() previous=()
  for ((r = 0; r < runs; ++r)); do
    plain+=("$(wall "$new" --limit "$n")")
    summary+=("$(wall "$new" --limit "$n" --summary)")
  done
  cp "$work/err" "$work/new_summary"
  old_text=-
  same=-
  if [[ -n "$old" ]]; then
    old_runs=$runs
    ((n < 1000000)) || old_runs=1
    for ((r = 0; r < old_runs; ++r)); do previous+=("$(wall "$old" --limit "$n" --summary)"); done
    old_text=$(printf '%s\n' "${previous[@]}" | min_median)
    if [[ "$(figures "$work/err")" == "$(figures "$work/new_summary")" ]]; then same=yes; else same=NO; fi
  fi
  echo "| $n | $(printf '%s\n' "${plain[@]}" | min_median) | $(printf '%s\n' "${summary[@]}" | min_median) | $old_text | $same |"
done
