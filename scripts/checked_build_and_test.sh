#!/usr/bin/env bash
# Builds the checked build (COLLISION_CHECKED: the preconditions of the exactness arguments
# asserted at run time) in build-checked/ and runs the fast suite under it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-checked -DCMAKE_BUILD_TYPE=Release -DCOLLISION_CHECKED=ON
cmake --build build-checked -j "$(nproc)"
ctest --test-dir build-checked --output-on-failure -j "$(nproc)" --label-exclude slow "$@"
