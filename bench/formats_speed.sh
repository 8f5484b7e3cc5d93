#!/usr/bin/env bash
# Times the formats of old against an older build, in each mode they had (pruned, every pair,
# census), and a format given by parameters against its built-in twin at the same bound and
# precision (e5m10 against binary16, e8m7 against bfloat16), runs interleaved, with the same lines.
# Usage: bench/formats_speed.sh NEW_BINARY [OLD_BINARY] [RUNS] [THREADS]
#   (default: 5 runs on every CPU; prints two Markdown tables of min and median wall seconds, and
#   whether the two programs' lines are the same bytes)
set -euo pipefail
# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"

new=${1:?give the collision_sweep to measure}
old=${2:-}
runs=${3:-5}
threads=${4:-}
thread_options=()
[[ -z "$threads" ]] || thread_options=(--threads "$threads")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the wall seconds of one run of "$@", its lines left in $work/out.
wall() { wall_seconds "$work/out" /dev/stderr "$@"; }

# Runs program A and program B, each with its own options, `runs` times in turn, and prints a row.
# compare LABEL A "A options" B "B options"
compare() {
  local label=$1 a=$2 a_options=$3 b=$4 b_options=$5
  local a_times=() b_times=() same=yes
  for ((r = 0; r < runs; ++r)); do
    # shellcheck disable=SC2086
    a_times+=("$(wall "$a" $a_options "${thread_options[@]}")")
    cp "$work/out" "$work/a"
    # shellcheck disable=SC2086
    b_times+=("$(wall "$b" $b_options "${thread_options[@]}")")
    cmp -s "$work/a" "$work/out" || same=NO
  done
  local a_text b_text ratio
  a_text=$(printf '%s\n' "${a_times[@]}" | min_median)
  b_text=$(printf '%s\n' "${b_times[@]}" | min_median)
  ratio=$(awk -v a="${a_text##* }" -v b="${b_text##* }" 'BEGIN { printf "%.2f", a / b }')
  echo "| $label | $a_text | $b_text | $ratio | $same |"
}

if [[ -n "$old" ]]; then
  echo "| run | new (s, min / median) | old (s, min / median) | new / old (medians) | same lines |"
  echo "| --- | --- | --- | --- | --- |"
  compare "binary32, N = 100000" "$new" "" "$old" ""
  compare "binary32, N = 10^6" "$new" "--limit 1000000" "$old" "--limit 1000000"
  compare "binary32 every pair, N = 30000" "$new" "--limit 30000 --every-pair" "$old" "--limit 30000 --every-pair"
  # The census by the slices of every pair, the only one the old build has.
  compare "binary32 census of every pair, N = 30000" "$new" "--limit 30000 --every-pair --histogram /dev/null" "$old" "--limit 30000 --histogram /dev/null"
  compare "bfloat16, N = 100000" "$new" "--format bfloat16" "$old" "--format bfloat16"
  compare "bfloat16 every pair, N = 20000" "$new" "--format bfloat16 --limit 20000 --every-pair" "$old" "--format bfloat16 --limit 20000 --every-pair"
  compare "binary16, N = 65504" "$new" "--format binary16" "$old" "--format binary16"
  compare "binary16 every pair, N = 30000" "$new" "--format binary16 --limit 30000 --every-pair" "$old" "--format binary16 --limit 30000 --every-pair"
  echo
fi
echo "| run | by parameters (s, min / median) | built-in (s, min / median) | parameters / built-in (medians) | same lines |"
echo "| --- | --- | --- | --- | --- |"
compare "e5m10 / binary16, N = 65504" "$new" "--format e5m10" "$new" "--format binary16"
compare "e5m10 / binary16 every pair, N = 30000" "$new" "--format e5m10 --limit 30000 --every-pair" "$new" "--format binary16 --limit 30000 --every-pair"
compare "e8m7 / bfloat16, N = 100000" "$new" "--format e8m7 --limit 100000" "$new" "--format bfloat16"
compare "e8m7 / bfloat16 every pair, N = 20000" "$new" "--format e8m7 --limit 20000 --every-pair" "$new" "--format bfloat16 --limit 20000 --every-pair"
compare "e8m23 / binary32, N = 100000" "$new" "--format e8m23" "$new" ""
