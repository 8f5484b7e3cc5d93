#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz/, and runs each for SECONDS (default 60), all at once, from its seed corpus; exits
# non-zero when any finds a crash, a hang, a leak or an allocation beyond the limit. The inputs
# found on the way stay in build-fuzz/corpus/, a failing one in build-fuzz/findings/.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOLLISION_BUILD_FUZZ=ON \
  -DBUILD_TESTING=OFF -DCOLLISION_BUILD_MPI=OFF -DCOLLISION_BUILD_BENCH=OFF -DCOLLISION_PYTHON=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
targets=(checkpoint_reader command_line picture_points)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  # A checkpoint's table is 8 bytes a count, so no honest header of these small runs asks for
  # more than a few MiB: 256 MiB catches an allocation that believes a size before checking it.
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=256 -rss_limit_mb=1024 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$target/" \
    "$build/corpus/$target" "fuzz/corpus/$target" > "$build/findings/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for index in "${!targets[@]}"; do
  if wait "${pids[$index]}"; then
    echo "fuzz.sh: ${targets[$index]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/findings/${targets[$index]}.log" | grep -o '[0-9]*$') inputs in ${seconds} s, nothing found"
  else
    status=1
    echo "fuzz.sh: ${targets[$index]} failed; its log: $build/findings/${targets[$index]}.log, its input in $build/findings/${targets[$index]}/" >&2
    grep -E 'ERROR|SUMMARY|^ *#[0-9]+ ' "$build/findings/${targets[$index]}.log" | head -20 >&2 || true
  fi
done
exit "$status"
