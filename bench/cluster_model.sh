#!/usr/bin/env bash
# Models collision_sweep_mpi on a cluster of machines like this one at N = 2^24: the expected
# time, the longest single slice, which no number of machines can beat, and the table exchange.
#
# Usage: bench/cluster_model.sh LOW_SECONDS HIGH_SECONDS OVERHEAD [COPIES] [LINK_MBPS]
#   LOW_SECONDS, HIGH_SECONDS: one machine's time at N = 2^24 (all its threads), as projected
#   from measured runs (bench/mpi_scaling.sh --with-2-24, the plain program's row); OVERHEAD: the
#   MPI overhead of ranks that do not share a table, as a fraction (that bench's row of three
#   ranks with a table each, less start-up, minus 1). The floor, the longest single slice, is that
#   of a real pruned run at 2^24 on this machine: the work of its heaviest slice (read from the
#   run's checkpoint file by bench/slice_work) as a share of all the run's work, times the run's
#   CPU time. The three heaviest slices of the plan swept alone with every pair visited (no table
#   to prune by, the most they could cost) are shown beside it.
#   COPIES: how many times each entry of the table reaches a machine over the run, as
#   bench/mpi_scaling.sh measures it in its row of ranks with a table each ("copies of the table
#   into an owner"; default 1.2); LINK_MBPS:
#   each machine's link in megabits per second (default 1000). Each round brings every machine
#   the entries the others lowered since the last one (8 bytes each, a few more per run of
#   counts), so a machine receives about COPIES times the table over the run, whatever the number
#   of machines; its time on the link is added to the run, as if none of it overlapped the sweep.
set -euo pipefail
cd "$(dirname "$0")/.."
low=$1
high=$2
overhead=$3
copies=${4:-1.2}
link_mbps=${5:-1000}
# The table at 2^24: one entry of 8 bytes for each count up to the highest, 13,981,012
# (docs/results/binary32-16777216.md).
table_counts=13981012
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
cmake --build build-bench -j "$(nproc)" --target collision_sweep slice_costs slice_work >&2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
/usr/bin/time -f "%U %S" -o "$scratch/time" build-bench/apps/collision_sweep --limit 16777216 \
  --checkpoint "$scratch/run.state" --output "$scratch/lines.txt"
cpu_seconds=$(awk '{ print $1 + $2 }' "$scratch/time")
work=$(build-bench/bench/slice_work 16777216 "$scratch/run.state" 3)
longest=$(echo "$work" | awk -v cpu="$cpu_seconds" 'NR == 1 { top = $1 } $1 == "total" { printf "%.2f", top / $2 * cpu }')
echo "A pruned run at N = 2^24: ${cpu_seconds} CPU seconds; its heaviest slices' work (as progress weighs it):"
echo "$work" | sed 's/^/  /'
echo "The heaviest slice's share of the run's CPU time: ${longest} s (the floor)"
echo
costs=$(build-bench/bench/slice_costs 16777216 3)
echo "The plan's heaviest slices with every pair visited (estimated pairs, seconds on one thread), for comparison:"
echo "$costs" | sed 's/^/  /'
echo
exchange_mb=$(awk -v c="$table_counts" -v k="$copies" 'BEGIN { printf "%.0f", c * 8 * k / 1e6 }')
exchange_s=$(awk -v c="$table_counts" -v k="$copies" -v l="$link_mbps" 'BEGIN { printf "%.1f", c * 8 * k * 8 / (l * 1e6) }')
echo
echo "Table exchange: ${table_counts} counts, ${copies} copies of each entry into every machine: ${exchange_mb} MB a machine per run, ${exchange_s} s on a ${link_mbps} Mb/s link"
echo
echo "| machines | expected time, exchange included | longest slice (the floor) |"
echo "| ---: | ---: | ---: |"
for machines in 8 64 256; do
  # Slices go out heaviest first and a rank asks for more as it finishes, so the run ends at most
  # one slice after the work shared out evenly: between max(share, floor) and share + floor.
  awk -v l="$low" -v h="$high" -v o="$overhead" -v m="$machines" -v f="$longest" -v x="$exchange_s" 'BEGIN {
    lo = l * (1 + o) / m; hi = h * (1 + o) / m
    if (lo < f) lo = f
    hi = hi + f
    lo = lo + x; hi = hi + x
    printf "| %d | %.1f to %.1f s | %.1f s |\n", m, lo, hi, f
  }'
done
