#!/usr/bin/env bash
# Runs two builds of collision_sweep on the same cases and compares every byte they write: the
# record lines, the summary (less its wall time; on one thread, where the pairs the pruned sweep
# visited do not depend on timing), and the histogram and profile files. Prints one line a case
# and exits 1 when any differs.
#
# Usage: bench/same_bytes.sh PROGRAM BASELINE
set -euo pipefail
program=$(realpath "$1")
baseline=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cases=(
  ""
  "--limit 1000000"
  "--format bfloat16"
  "--format binary16"
  "--limit 30000 --every-pair"
  "--limit 200000 --summary --threads 1"
  "--format bfloat16 --limit 5000 --summary --threads 1"
  "--format binary16 --limit 3000 --every-pair --summary"
  "--limit 20000 --histogram HISTOGRAM --profile PROFILE --summary --threads 1"
  "--format bfloat16 --limit 2000 --histogram HISTOGRAM --profile PROFILE"
  "--format binary16 --limit 4000 --histogram HISTOGRAM --profile PROFILE"
)
differ=0
for arguments in "${cases[@]}"; do
  for side in program baseline; do
    mkdir -p "$work/$side"
    command=${arguments//HISTOGRAM/$work/$side/histogram}
    command=${command//PROFILE/$work/$side/profile}
    # shellcheck disable=SC2086
    "${!side}" $command > "$work/$side/out" 2> "$work/$side/err.raw" || echo "exit $?" >> "$work/$side/out"
    # The wall time differs from run to run; the summary's rounding line is newer than some builds
    # compared (it came with the rounding directions), and the same in every run here.
    grep -v -e '^wall time:' -e '^rounding: nearest-even$' "$work/$side/err.raw" > "$work/$side/err" || true
    rm "$work/$side/err.raw"
  done
  if diff -r "$work/program" "$work/baseline" > /dev/null; then
    echo "same: collision_sweep $arguments ($(wc -l < "$work/program/out") lines)"
  else
    echo "DIFFERENT: collision_sweep $arguments"
    diff -r "$work/program" "$work/baseline" | head -5 || true
    differ=1
  fi
  rm -rf "$work/program" "$work/baseline"
done
exit "$differ"
