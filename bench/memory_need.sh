#!/usr/bin/env bash
# Finds, by bisection on `prlimit --as`, the least address space (KiB) a collision_sweep run needs:
# bench/memory_need.sh SECONDS PROGRAM ARGUMENTS... prints "least_fit_kib largest_fail_kib".
# A run fits when it ends with status 0, or is still running after SECONDS (then stopped by
# SIGINT: it got past its start and its table so far; timeout says 124); it fails on status 1.
set -euo pipefail
seconds=$1
shift
low=1024          # KiB known to fail
high=${MEMORY_NEED_HIGH_KIB:-$((8 * 1024 * 1024))}  # KiB assumed to fit
try() { local kib=$1; shift; local status=0
  timeout --signal=INT "$seconds" prlimit --as=$((kib * 1024)) "$@" >/dev/null 2>/tmp/memory_need.$$.err || status=$?
  [[ $status -eq 0 || $status -eq 124 || $status -eq 130 ]]; }
while (( high - low > high / 200 + 1 )); do
  middle=$(( (low + high) / 2 ))
  if try "$middle" "$@"; then high=$middle; else low=$middle; fi
done
rm -f /tmp/memory_need.$$.err
echo "$high $low"
