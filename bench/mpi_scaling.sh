#!/usr/bin/env bash
# Times collision_sweep_mpi against collision_sweep on this machine, both in each hyperfine run:
# one rank with every CPU, three ranks with a third each, and one rank per CPU; prints min,
# median and the ratio of medians to the plain program.
#
# Usage: bench/mpi_scaling.sh [LIMIT] [RUNS]   (defaults 1000000 and 3). Markdown on stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${1:-1000000}
runs=${2:-3}

scripts/install_dependencies.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
cmake --build build-bench -j "$(nproc)" --target collision_sweep collision_sweep_mpi >&2
sweep=build-bench/apps/collision_sweep
sweep_mpi=build-bench/mpi/collision_sweep_mpi
cpus=$(nproc)
third=$(( cpus / 3 > 0 ? cpus / 3 : 1 ))
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpi() { echo "mpirun -q --oversubscribe --bind-to none -np $1 $sweep_mpi --limit $limit --threads $2"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A figure only counts for a program that prints the right lines.
"$sweep" --limit "$limit" --threads "$cpus" > "$work/plain.txt"
$(mpi 3 "$third") | cmp - "$work/plain.txt"

layouts=("1 $cpus" "3 $third" "$cpus 1")
commands=("$sweep --limit $limit --threads $cpus")
for layout in "${layouts[@]}"; do commands+=("$(mpi $layout)"); done
hyperfine --runs "$runs" --warmup 0 --export-json "$work/times.json" "${commands[@]}" >&2

echo "Machine: $cpus hardware threads, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(date -u +%Y-%m-%d); N = $limit, $runs runs each"
echo
python3 - "$work/times.json" "${layouts[@]}" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
layouts = ["plain"] + sys.argv[2:]
base = statistics.median(results[0]["times"])
print("| program | ranks × threads | min s | median s | ratio to plain (medians) |")
print("| --- | ---: | ---: | ---: | ---: |")
for layout, result in zip(layouts, results):
    times = result["times"]
    name = "collision_sweep" if layout == "plain" else "collision_sweep_mpi"
    shape = "1 × all" if layout == "plain" else layout.replace(" ", " × ")
    print(f"| {name} | {shape} | {min(times):.3f} | {statistics.median(times):.3f} | {statistics.median(times) / base:.3f} |")
PY
