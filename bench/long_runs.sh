#!/usr/bin/env bash
# Long runs: time, peak memory and lines at bounds above the default, and what checkpointing costs.
# Usage: bench/long_runs.sh            (prints Markdown tables; takes some ten minutes at 15 threads)
#        BOUNDS="1000000" PAIRS=1 bench/long_runs.sh   (other binary32 bounds, fewer timing pairs)
# The checkpoint cost is the same run with --checkpoint-every 1 and without, alternated PAIRS times
# (default 3) so that a busy host weighs on both; the ratios are of the medians, of wall time and of
# CPU time (user + system, which a host busy with other work disturbs less).
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a bounds <<< "${BOUNDS:-1000000 2000000}"
pairs=${PAIRS:-3}
cost_bound=${COST_BOUND:-1000000}

scripts/install_dependencies.sh --bench >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target collision_sweep > /dev/null
sweep=build/apps/collision_sweep
"$sweep" | cmp - tests/data/binary32-100000.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command, its output counted and dropped; prints "wall_seconds peak_kib lines cpu_seconds".
measure() {
  /usr/bin/time -o "$work/time" -f "%e %M %U %S" "$@" | wc -l > "$work/lines"
  read -r wall kib user system < "$work/time"
  echo "$wall $kib $(cat "$work/lines") $(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')"
}

echo "Machine: $(nproc) usable CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(date -u +%Y-%m-%d)"
echo
echo "| run | wall s | peak RSS MiB | lines | (RSS - RSS at --limit 10000) / lines, bytes |"
echo "| --- | ---: | ---: | ---: | ---: |"
runs=()
for bound in "${bounds[@]}"; do runs+=("--limit $bound"); done
runs+=("--format bfloat16" "--format bfloat16 --limit 200000")
read -r _ base_kib _ <<< "$(measure "$sweep" --limit 10000)"
for options in "${runs[@]}"; do
  # shellcheck disable=SC2086
  read -r seconds kib lines _ <<< "$(measure "$sweep" $options)"
  per_line=$(awk -v k="$kib" -v b="$base_kib" -v l="$lines" 'BEGIN { printf "%.1f", (k - b) * 1024 / l }')
  echo "| \`$options\` | $seconds | $(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }') | $lines | $per_line |"
done

echo
echo "Checkpoint cost at --limit $cost_bound ($pairs pairs, alternated):"
echo
plain=()
kept=()
plain_cpu=()
kept_cpu=()
for ((p = 0; p < pairs; ++p)); do
  read -r seconds _ _ cpu <<< "$(measure "$sweep" --limit "$cost_bound")"
  plain+=("$seconds")
  plain_cpu+=("$cpu")
  rm -f "$work/state"
  read -r seconds _ _ cpu <<< "$(measure "$sweep" --limit "$cost_bound" --checkpoint "$work/state" --checkpoint-every 1)"
  kept+=("$seconds")
  kept_cpu+=("$cpu")
done
python3 - "${plain[*]}" "${kept[*]}" "${plain_cpu[*]}" "${kept_cpu[*]}" "$(stat -c %s "$work/state")" <<'PY'
import statistics, sys
plain, kept, plain_cpu, kept_cpu = ([float(x) for x in a.split()] for a in sys.argv[1:5])
size = int(sys.argv[5])
print("| run | wall s, each | median wall s | median CPU s |")
print("| --- | --- | ---: | ---: |")
for name, wall, cpu in (("without --checkpoint", plain, plain_cpu), ("--checkpoint-every 1", kept, kept_cpu)):
    print(f"| {name} | {', '.join(f'{x:.2f}' for x in wall)} | {statistics.median(wall):.2f} | {statistics.median(cpu):.1f} |")
print()
wall_ratio = statistics.median(kept) / statistics.median(plain)
cpu_ratio = statistics.median(kept_cpu) / statistics.median(plain_cpu)
print(f"Ratio of the medians: wall {wall_ratio:.3f} ({100 * (wall_ratio - 1):+.1f}%), "
      f"CPU {cpu_ratio:.3f} ({100 * (cpu_ratio - 1):+.1f}%); the checkpoint file is {size} bytes.")
PY
