#!/usr/bin/env bash
# Pruning changes nothing: the pruned sweep and the one that visits every pair print the same bytes.
# Usage: bench/pruned_against_every_pair.sh                 (binary32 up to 2 * 10^6 and the narrow
#                                                           formats' default bounds; some ten minutes)
#        RUNS="binary32:300000 bfloat16:65536" bench/pruned_against_every_pair.sh
# Prints a Markdown table, one row a run, and exits 1 when any pair of outputs differs.
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a runs <<< "${RUNS:-binary32:4164 binary32:30000 binary32:123457 binary32:300000 binary32:654321 binary32:1000000 binary32:2000000 bfloat16:default binary16:default}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target collision_sweep > /dev/null
sweep=build/apps/collision_sweep

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Machine: $(nproc) usable CPUs, $(date -u +%Y-%m-%d), commit $(git rev-parse --short HEAD)"
echo
echo "| format | N | lines | pruned s | every pair s | same bytes |"
echo "| --- | ---: | ---: | ---: | ---: | --- |"
status=0
for run in "${runs[@]}"; do
  format=${run%%:*}
  bound=${run#*:}
  options=(--format "$format")
  [[ "$bound" != default ]] && options+=(--limit "$bound")
  /usr/bin/time -o "$work/pruned.time" -f "%e" "$sweep" "${options[@]}" > "$work/pruned"
  /usr/bin/time -o "$work/every.time" -f "%e" "$sweep" "${options[@]}" --every-pair > "$work/every"
  same=yes
  cmp -s "$work/pruned" "$work/every" || { same=NO; status=1; }
  echo "| $format | $bound | $(wc -l < "$work/pruned") | $(cat "$work/pruned.time") | $(cat "$work/every.time") | $same |"
done
exit "$status"
