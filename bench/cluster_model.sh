#!/usr/bin/env bash
# Models collision_sweep_mpi on a cluster of machines like this one at N = 2^24: the expected
# time, and the longest single slice, which no number of machines can beat.
#
# Usage: bench/cluster_model.sh LOW_SECONDS HIGH_SECONDS OVERHEAD
#   LOW_SECONDS, HIGH_SECONDS: one machine's time at N = 2^24 (all its threads), as projected
#   from measured runs (README, Long runs); OVERHEAD: the MPI overhead measured on one machine, as
#   a fraction (bench/mpi_scaling.sh). Sweeps the three heaviest slices of the plan alone, one
#   thread each, every pair visited (no table to prune by, so the most they can cost).
set -euo pipefail
cd "$(dirname "$0")/.."
low=$1
high=$2
overhead=$3
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
cmake --build build-bench -j "$(nproc)" --target slice_costs >&2
costs=$(build-bench/bench/slice_costs 16777216 3)
echo "Heaviest slices at N = 2^24 (estimated pairs, seconds on one thread):"
echo "$costs" | sed 's/^/  /'
longest=$(echo "$costs" | awk '$1 != "total" && $2 > m { m = $2 } END { print m }')
echo
echo "| machines | expected time | longest slice (the floor) |"
echo "| ---: | ---: | ---: |"
for machines in 8 64 256; do
  # Slices go out heaviest first and a rank asks for more as it finishes, so the run ends at most
  # one slice after the work shared out evenly: between max(share, floor) and share + floor.
  awk -v l="$low" -v h="$high" -v o="$overhead" -v m="$machines" -v f="$longest" 'BEGIN {
    lo = l * (1 + o) / m; hi = h * (1 + o) / m
    if (lo < f) lo = f
    hi = hi + f
    printf "| %d | %.0f to %.0f s (%.1f to %.1f min) | %.0f s |\n", m, lo, hi, lo / 60, hi / 60, f
  }'
done
