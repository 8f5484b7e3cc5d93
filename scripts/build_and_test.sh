#!/usr/bin/env bash
# Builds everything in build/ and runs the whole test suite; exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
# The reference walk (reference.walk_10000) is the longest single test; it starts first and the
# rest run beside it, so the suite's last minute may show no new line while it finishes.
echo "build_and_test.sh: running the tests; the reference walk at N = 10000 takes a minute or two, and the suite waits for it"
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
