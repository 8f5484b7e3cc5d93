#!/usr/bin/env bash
# Long runs: time, work and peak memory from 10^6 to 2^24, against an older build, and what
# checkpointing costs.
# Usage: bench/long_runs.sh                         (prints Markdown tables; some minutes at 15 threads)
#        BASELINE=/path/to/old/count_updates bench/long_runs.sh   (the old build beside, up to 4 * 10^6)
#        BOUNDS="1000000 2000000" PAIRS=1 bench/long_runs.sh       (other binary32 bounds, fewer timing pairs)
# Each bound is swept once by bench/count_updates (the library's sweep, all threads, pruned), timed
# by /usr/bin/time: wall and CPU seconds (user + system), peak RSS, counter updates, pairs visited
# and the slices that stopped at their first check. The old build prints no pairs or first checks.
# Above BASELINE_UP_TO (default 4000000) the old build would take hours, so only the new one runs.
# A row's "growth" is its CPU time over the row before, against (N2 / N1)^2.5.
# The checkpoint cost is the same run with --checkpoint-every 1 and without, alternated PAIRS times
# (default 3) so that a busy host weighs on both; the ratios are of the medians, of wall time and of
# CPU time (user + system, which a host busy with other work disturbs less).
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a bounds <<< "${BOUNDS:-1000000 2000000 3000000 4000000 8000000 16777216}"
pairs=${PAIRS:-3}
cost_bound=${COST_BOUND:-1000000}
baseline=${BASELINE:-}
baseline_up_to=${BASELINE_UP_TO:-4000000}

scripts/install_dependencies.sh --bench >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target collision_sweep count_updates > /dev/null
sweep=build/apps/collision_sweep
updates=build/bench/count_updates
"$sweep" | cmp - tests/data/binary32-100000.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command, its output counted and dropped; prints "wall_seconds peak_kib lines cpu_seconds".
measure() {
  /usr/bin/time -o "$work/time" -f "%e %M %U %S" "$@" | wc -l > "$work/lines"
  read -r wall kib user system < "$work/time"
  echo "$wall $kib $(cat "$work/lines") $(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')"
}

# One sweep by a count_updates build; prints "wall cpu peak_mib updates lines pairs first_checks slices"
# ("-" where the build does not say).
sweep_once() {
  local program=$1 bound=$2
  /usr/bin/time -o "$work/time" -f "%e %M %U %S" "$program" "$bound" binary32 0 1 > "$work/out"
  read -r wall kib user system < "$work/time"
  local upd lines pairs first slices
  read -r upd lines _ pairs first slices < "$work/out"
  awk -v w="$wall" -v k="$kib" -v u="$user" -v s="$system" -v a="$upd" -v l="$lines" \
      -v p="${pairs:--}" -v f="${first:--}" -v n="${slices:--}" \
      'BEGIN { printf "%s %.1f %.1f %s %s %s %s %s\n", w, u + s, k / 1024, a, l, p, f, n }'
}

echo "Machine: $(nproc) usable CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(date -u +%Y-%m-%d)"
echo "Commit: $(git rev-parse --short HEAD)$(git diff --quiet || echo ' (with uncommitted changes)')"
echo
echo "| N | build | wall s | CPU s | growth / (N2/N1)^2.5 | counter updates | pairs visited | first-check stops / slices | peak RSS MiB | lines |"
echo "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
previous_bound=""
previous_cpu=""
for bound in "${bounds[@]}"; do
  read -r wall cpu mib upd lines visited first slices <<< "$(sweep_once "$updates" "$bound")"
  growth="-"
  if [[ -n "$previous_bound" ]]; then
    growth=$(awk -v c="$cpu" -v pc="$previous_cpu" -v n="$bound" -v pn="$previous_bound" \
      'BEGIN { printf "%.2f", (c / pc) / ((n / pn) ^ 2.5) }')
  fi
  echo "| $bound | new | $wall | $cpu | $growth | $upd | $visited | $first / $slices | $mib | $lines |"
  previous_bound=$bound
  previous_cpu=$cpu
  if [[ -n "$baseline" && "$bound" -le "$baseline_up_to" ]]; then
    read -r wall cpu mib upd lines visited first slices <<< "$(sweep_once "$baseline" "$bound")"
    echo "| $bound | old | $wall | $cpu | | $upd | $visited | $first / $slices | $mib | $lines |"
  fi
done

echo
echo "| run | wall s | peak RSS MiB | lines |"
echo "| --- | ---: | ---: | ---: |"
for options in "--format bfloat16" "--format bfloat16 --limit 200000" "--format binary16"; do
  # shellcheck disable=SC2086
  read -r seconds kib lines _ <<< "$(measure "$sweep" $options)"
  echo "| \`$options\` | $seconds | $(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }') | $lines |"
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
