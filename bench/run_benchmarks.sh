#!/usr/bin/env bash
# Times collision_sweep (min and median of several runs, counter updates, peak memory) and, given
# the yardstick, times it in the same rounds (the programs in turn) and prints the ratios.
#
# Usage: bench/run_benchmarks.sh [--yardstick PATH] [--baseline PROGRAM] [--limits "N ..."] [--binary32-only] [RUNS]
#   PATH: the yardstick's source (built here with g++ -O2 -march=native) or a built binary.
#   PROGRAM: another build of collision_sweep (an earlier commit's, say), timed in the same
#     rounds, so that a change is measured before and after on the same machine state.
#   --limits: the bounds of the binary32 table (default 60000 100000 131071 200000).
#   --binary32-only: leave out the narrow formats' table.
#   RUNS: rounds, each one run of every command (default 5). Prints Markdown tables on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

yardstick_path=""
baseline=""
limits="60000 100000 131071 200000"
narrow=1
runs=5
while (($#)); do
  case "$1" in
    --yardstick) yardstick_path=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --limits) limits=$2; shift 2 ;;
    --binary32-only) narrow=0; shift ;;
    *) runs=$1; shift ;;
  esac
done

scripts/install_dependencies.sh --bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
cmake --build build-bench -j "$(nproc)" --target collision_sweep count_updates >&2
sweep=build-bench/apps/collision_sweep
updates=build-bench/bench/count_updates
threads=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A figure only counts for a program that prints the right lines.
"$sweep" | cmp - tests/data/binary32-100000.txt
"$sweep" --every-pair | cmp - tests/data/binary32-100000.txt
[[ -z "$baseline" ]] || "$baseline" | cmp - tests/data/binary32-100000.txt

yardstick=""
if [[ -n "$yardstick_path" ]]; then
  if [[ "$yardstick_path" == *.cpp ]]; then
    g++ -O2 -march=native -pthread -o "$work/yardstick" "$yardstick_path"
    g++ -O2 -march=native -pthread -DCNT -o "$work/yardstick_counting" "$yardstick_path"
    yardstick="$work/yardstick"
  else
    yardstick=$yardstick_path
  fi
  "$yardstick" 100000 "$threads" 17 1 2> /dev/null | cmp - tests/data/binary32-100000.txt
fi

# Prints "min median" of each command over one or more hyperfine JSON files (the rounds of
# rounds_of below), one line each.
cat > "$work/times.py" <<'PY'
import json, statistics, sys
rounds = [json.load(open(path))["results"] for path in sys.argv[1:]]
for command in range(len(rounds[0])):
    times = [t for results in rounds for t in results[command]["times"]]
    print(f"{min(times):.3f} {statistics.median(times):.3f}")
PY
times_of() { python3 "$work/times.py" "$@"; }
# Times the commands given in $runs rounds of one run each, every round running each command once
# in turn (after one warm-up run each in the first), and prints "min median" per command. The
# host is shared and its speed drifts over seconds: taking the programs in turn, rather than all
# runs of one and then all of the next, keeps a slow spell from falling on one program alone.
rounds_of() {
  local round files=()
  for ((round = 1; round <= runs; round++)); do
    hyperfine --shell=none --warmup $((round == 1 ? 1 : 0)) --runs 1 --export-json "$work/round$round.json" \
      --output=null "$@" >&2
    files+=("$work/round$round.json")
  done
  times_of "${files[@]}"
}
peak_mib() { /usr/bin/time -f "%M" -o "$work/rss" "$@" > /dev/null 2>&1; awk '{printf "%.1f", $1 / 1024}' "$work/rss"; }
yardstick_updates() {
  [[ -x "$work/yardstick_counting" ]] || { echo "-"; return; }
  "$work/yardstick_counting" "$@" 2>&1 > /dev/null | sed -n 's/.*inc=\([0-9]*\).*/\1/p'
}

echo "Machine: $threads hardware threads, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(date -u +%Y-%m-%d)"
echo
echo "binary32, pruned unless marked; $runs rounds, each running every program once in turn."
echo
header="| N | threads |"
rule="| ---: | ---: |"
if [[ -n "$baseline" ]]; then
  header+=" baseline min s | baseline median s |"
  rule+=" ---: | ---: |"
fi
header+=" sweep min s | sweep median s |"
rule+=" ---: | ---: |"
[[ -z "$baseline" ]] || { header+=" sweep / baseline (medians) |"; rule+=" ---: |"; }
if [[ -n "$yardstick" ]]; then
  header+=" yardstick min s | yardstick median s | sweep / yardstick (medians) | sweep updates | yardstick updates | sweep peak MiB |"
  rule+=" ---: | ---: | ---: | ---: | ---: | ---: |"
else
  header+=" sweep updates | sweep peak MiB |"
  rule+=" ---: | ---: |"
fi
echo "$header"
echo "$rule"
ratio_of() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
row() {  # N THREADS PRUNE
  local n=$1 t=$2 prune=$3 label=$1 extra=""
  ((prune == 0)) && { extra="--every-pair"; label="$1, every pair"; }
  local commands=("$sweep --limit $n --threads $t $extra")
  [[ -n "$baseline" ]] && commands+=("$baseline --limit $n --threads $t $extra")
  [[ -n "$yardstick" ]] && commands+=("$yardstick $n $t 17 $prune")
  mapfile -t measured < <(rounds_of "${commands[@]}")
  local next=1 line="| $label | $t |"
  read -r sweep_min sweep_median <<< "${measured[0]}"
  if [[ -n "$baseline" ]]; then
    read -r base_min base_median <<< "${measured[next]}"
    next=$((next + 1))
    line+=" $base_min | $base_median | $sweep_min | $sweep_median | $(ratio_of "$sweep_median" "$base_median") |"
  else
    line+=" $sweep_min | $sweep_median |"
  fi
  local sweep_updates
  sweep_updates=$("$updates" "$n" binary32 "$t" "$prune" | cut -d' ' -f1)
  local rss
  rss=$(peak_mib $sweep --limit "$n" --threads "$t" $extra)
  if [[ -n "$yardstick" ]]; then
    read -r ys_min ys_median <<< "${measured[next]}"
    line+=" $ys_min | $ys_median | $(ratio_of "$sweep_median" "$ys_median") | $sweep_updates | $(yardstick_updates "$n" "$t" 17 "$prune") | $rss |"
  else
    line+=" $sweep_updates | $rss |"
  fi
  echo "$line"
}
for n in $limits; do
  row "$n" 1 1
  row "$n" "$threads" 1
done
row 100000 1 0
row 100000 "$threads" 0
((narrow)) || exit 0

echo
echo "The narrow formats at their default bounds (no yardstick for them):"
echo
echo "| format | threads | min s | median s | updates | lines | peak MiB |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
for format in bfloat16 binary16; do
  limit=100000
  [[ $format == binary16 ]] && limit=65504
  for t in 1 "$threads"; do
    read -r t_min t_median < <(rounds_of "$sweep --format $format --threads $t")
    read -r format_updates format_lines _ < <("$updates" "$limit" "$format" "$t" 1)
    echo "| $format | $t | $t_min | $t_median | $format_updates | $format_lines | $(peak_mib $sweep --format "$format" --threads "$t") |"
  done
done
