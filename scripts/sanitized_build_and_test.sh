#!/usr/bin/env bash
# Builds the project with sanitizers and runs the fast suite under them; exits non-zero on any
# report. Usage: scripts/sanitized_build_and_test.sh address|thread [ctest options]
#   address: AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/; every report ends
#            the program (-fno-sanitize-recover), so it fails its test.
#   thread:  ThreadSanitizer, in build-tsan/, without the tests of collision_sweep_mpi (TSan
#            follows one process, and MPI's ranks meet through shared memory and a library built
#            without it, so it would see neither their locks nor their messages) and the heaviest
#            comparisons with the oracle (below).
# The tests that run under a memory limit (ulimit -v) skip themselves: the sanitizers reserve
# terabytes of address space at the start. The Python module is left out: an interpreter that is
# not built with the sanitizers cannot load it.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
shift || true
jobs=$(nproc)
case "$mode" in
  address)
    build=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    mpi=ON ;;
  thread)
    build=build-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    mpi=OFF ;;
  *) echo "usage: $0 address|thread [ctest options]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOLLISION_BUILD_BENCH=OFF -DCOLLISION_PYTHON=OFF \
  -DCOLLISION_BUILD_MPI="$mpi" "-DCMAKE_CXX_FLAGS=$flags"
cmake --build "$build" -j "$jobs"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export ASAN_OPTIONS="detect_stack_use_after_return=1:strict_string_checks=1"
if [[ $mode == address ]]; then
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --label-exclude 'slow|mpi' "$@"
  # Open MPI never frees what its components allocate as they load, so LeakSanitizer would end
  # every rank with a report about the library; addresses and undefined behaviour are still checked.
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --label-regex mpi --label-exclude slow "$@"
else
  # Left out: the comparisons of whole sweeps and plans with the oracle and literal walks, which
  # start their threads as the other sweeps do but compute for minutes under ThreadSanitizer
  # (past their timeouts on two cores); the threads' meeting points are the same in the rest.
  heavy='FormatSweeps\.|FormatPlan\.|CountedFigures\.SameAsEveryPair|SweepMatchesLiteralWalk\.AllOptionCombinations/binary32|CountBoundHolds|CliFormats\.LinesEqualTheOracle'
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --label-exclude slow --exclude-regex "$heavy" "$@"
fi
