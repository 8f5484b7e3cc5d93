#!/usr/bin/env bash
# Times the writing of the record lines after the sweep: into a file with --output, and on standard
# output redirected to a file, with an older build's standard output beside them.
# Usage: bench/output_file.sh NEW_BINARY [OLD_BINARY] [RUNS] [ARGUMENTS...]
#   (default: 3 runs of --limit 16777216 --threads 6; the time after the sweep is the whole run's
#   wall time less the sweep's, as --summary tells it: the lines, the --output file's fsync and
#   rename, and the program's exit; prints a Markdown table of min and median seconds, and checks
#   that every run wrote the same bytes)
set -euo pipefail
# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"

new=${1:?give the collision_sweep to measure}
old=${2:-}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
arguments=("$@")
((${#arguments[@]} > 0)) || arguments=(--limit 16777216 --threads 6)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs "$@" with --summary, standard output into $work/stdout.txt; prints the seconds after the sweep.
# The files go first, so that no run pays for freeing the blocks of the last one's.
after_sweep() {
  local start end sweep
  rm -f "$work/stdout.txt"
  [[ " $* " != *" --output "* ]] || rm -f "$work/lines.txt"
  start=$(date +%s.%N)
  "$@" "${arguments[@]}" --summary > "$work/stdout.txt" 2> "$work/err"
  end=$(date +%s.%N)
  sweep=$(sed -n 's/^wall time: \([0-9.]*\) s$/\1/p' "$work/err")
  echo "$end - $start - $sweep" | bc
}

# The programs in turn, so that the host's drift falls on all of them alike.
to_file=() to_stdout=() old_stdout=() same=yes
for ((r = 0; r < runs; ++r)); do
  to_file+=("$(after_sweep "$new" --output "$work/lines.txt")")
  to_stdout+=("$(after_sweep "$new")")
  cmp -s "$work/stdout.txt" "$work/lines.txt" || same=NO
  if [[ -n "$old" ]]; then
    old_stdout+=("$(after_sweep "$old")")
    cmp -s "$work/stdout.txt" "$work/lines.txt" || same=NO
  fi
done
old_text=-
((${#old_stdout[@]} == 0)) || old_text=$(printf '%s\n' "${old_stdout[@]}" | min_median)
echo "| arguments | lines | bytes | new --output (s after the sweep, min / median) | new > file | old > file | same bytes |"
echo "| --- | ---: | ---: | --- | --- | --- | --- |"
echo "| ${arguments[*]} | $(wc -l < "$work/lines.txt") | $(wc -c < "$work/lines.txt") | $(printf '%s\n' "${to_file[@]}" | min_median) |" \
  "$(printf '%s\n' "${to_stdout[@]}" | min_median) | $old_text | $same |"
