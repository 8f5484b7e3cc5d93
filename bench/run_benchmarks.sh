#!/usr/bin/env bash
# Times collision_sweep at all threads and at one, pruned and visiting every pair, with its peak
# memory, beside the reference walk's measured small bounds and projected full run.
# Usage: bench/run_benchmarks.sh [RUNS]   (default 5 runs per command; prints Markdown tables)
#        REFERENCE_BOUNDS="5000 10000 20000" bench/run_benchmarks.sh   (the reference's bounds)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
read -r -a reference_bounds <<< "${REFERENCE_BOUNDS:-5000 10000 20000}"

scripts/install_dependencies.sh --bench >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target collision_sweep > /dev/null
sweep=build/apps/collision_sweep

# A figure only counts for a program that prints the right lines.
"$sweep" | cmp - tests/data/binary32-100000.txt
"$sweep" --every-pair | cmp - tests/data/binary32-100000.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

commands=(
  "$sweep"
  "$sweep --threads 1"
  "$sweep --every-pair"
  "$sweep --every-pair --threads 1"
)
for command in "${commands[@]}"; do
  /usr/bin/time -o "$work/rss" -f "%M" $command > /dev/null
  cat "$work/rss" >> "$work/rss_all"
done
hyperfine --shell=none --warmup 1 --runs "$runs" --export-json "$work/sweep.json" --output=null \
  "${commands[@]}" >&2

echo "Machine: $(nproc) hardware threads, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(date -u +%Y-%m-%d)"
echo
python3 - "$work/sweep.json" "$work/rss_all" "$sweep" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
rss = [int(line) for line in open(sys.argv[2])]
program = sys.argv[3]
print("| collision_sweep | runs | min s | median s | peak RSS MiB |")
print("| --- | ---: | ---: | ---: | ---: |")
for result, kib in zip(results, rss):
    arguments = result["command"][len(program):].strip() or "(no arguments)"
    times = result["times"]
    print(f"| {arguments} | {len(times)} | {min(times):.3f} | {statistics.median(times):.3f} | {kib / 1024:.1f} |")
json.dump(statistics.median(results[0]["times"]), open(sys.argv[1] + ".median", "w"))
PY
echo
echo "Reference walk (collision_search), one run per bound:"
echo
bench/reference_cost.sh "${reference_bounds[@]}" | tee "$work/reference.txt"
projected=$(sed -n 's/.*power law.*-> \([0-9.]*\) s =.*/\1/p' "$work/reference.txt")
median=$(cat "$work/sweep.json.median")
echo
python3 -c "import sys; p, m = float(sys.argv[1]), float(sys.argv[2]); print(f'Ratio: the reference full run (projected {p:.0f} s) over collision_sweep with no arguments (median {m:.3f} s): {p / m:,.0f}x')" "$projected" "$median"
