#!/usr/bin/env bash
# Times a sweep from Python (collision_sweep.sweep, the whole interpreter's run) against the
# command line writing its lines to /dev/null, the two runs taking turns, at one bound.
# Usage: bench/python_cost.sh [BUILD_DIR] [RUNS] [BOUND] [PYTHON]
#   (default: build, 5 runs, 16777216, the interpreter the package was built for); prints a
#   Markdown table of min and median wall seconds and the ratio of the medians, and checks that
#   both runs gave the same last line.
set -euo pipefail
# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"

build=${1:-build}
runs=${2:-5}
bound=${3:-16777216}
python=${4:-$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")}
program="$build/apps/collision_sweep"
export PYTHONPATH="$build/python"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the wall seconds of one run of "$@"; its standard output is left in $work/out.
wall() { wall_seconds "$work/out" /dev/stderr "$@"; }

# From Python: import, sweep, and the last line read from the arrays (k made on demand).
sweep_in_python="
import sys, collision_sweep as cs
run = cs.sweep(limit=$bound)
print(int(run.k[-1]), int(run.i[-1]), int(run.j[-1]))
"
command_line=() from_python=()
for ((r = 0; r < runs; ++r)); do
  command_line+=("$(wall "$program" --limit "$bound" --output /dev/null)")
  from_python+=("$(wall "$python" -c "$sweep_in_python")")
  python_last=$(cat "$work/out")
done
# The command line's last line, from a run not timed.
cli_last=$("$program" --limit "$bound" | tail -1)
read -r cli_min cli_median < <(printf '%s\n' "${command_line[@]}" | min_median " ")
read -r py_min py_median < <(printf '%s\n' "${from_python[@]}" | min_median " ")
same=NO
[[ "$cli_last" == "$python_last" ]] && same=yes

echo "| N | runs | command line, --output /dev/null (s, min / median) | Python sweep() (s, min / median) | Python / command line (medians) | same last line |"
echo "| --- | --- | --- | --- | --- | --- |"
echo "| $bound | $runs | $cli_min / $cli_median | $py_min / $py_median | $(echo "scale=3; $py_median / $cli_median" | bc) | $same |"
