#!/usr/bin/env bash
# Checks the layer rule of docs/architecture.md from the #include lines: a file includes only
# files of its own layer or of the layers above it in the list below, and a public header only
# public headers. Prints each include that breaks the rule and exits 1; exits 0 when none does.
#
# Usage: tools/check_layers.sh [SOURCE_DIR]   (default: the tree this script is in)
set -euo pipefail
root=$(realpath "${1:-$(dirname "$0")/..}")
cd "$root"

# The layers, from the top: a path belongs to the first entry it starts with. The same list as the
# table of docs/architecture.md.
layers=(
  include/collision/
  src/checked/
  src/threads/
  src/formats/
  src/tables/
  src/plan/
  src/results/
  src/census/
  src/summary/
  src/kernels/
  src/checkpoint/
  src/run/
  src/team/
  src/sweep.cpp
  apps/
  mpi/
  python/
  tools/
)
# Headers written by the build into the layer of the one file that includes them.
generated=(instruction_set_features.hpp)
# The programs' test hooks, built only into their test builds, which link the internals.
test_seams=(apps/test_seam.cpp mpi/test_seam.cpp)

layer_of() {
  local n
  for n in "${!layers[@]}"; do
    if [[ $1 == "${layers[n]}"* ]]; then
      echo "$n"
      return
    fi
  done
  echo -1
}

# Where a quoted include of `file` names: beside it, under src/, under include/, or (for mpi/ and
# python/, which build on the collision_app target) under apps/.
resolve() {
  local file=$1 name=$2 candidate
  for candidate in "$(dirname "$file")/$name" "src/$name" "include/$name" "apps/$name"; do
    if [[ -f $candidate ]]; then
      realpath --relative-to="$root" "$candidate"
      return
    fi
  done
}

broken=0
checked=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  ((from >= 0)) || continue
  while IFS= read -r name; do
    target=$(resolve "$file" "$name")
    if [[ -z $target ]]; then
      if [[ " ${generated[*]} " == *" $name "* ]]; then continue; fi
      echo "$file: includes \"$name\", which is not in the tree"
      broken=1
      continue
    fi
    to=$(layer_of "$target")
    checked=$((checked + 1))
    if ((to < 0)); then
      echo "$file: includes $target, which is outside the layers"
      broken=1
    elif ((to > from)); then
      echo "$file (${layers[from]}) includes $target (${layers[to]}), a layer below it"
      broken=1
    elif [[ $file == apps/* || $file == mpi/* || $file == python/* ]] && [[ $target == src/* ]] && [[ " ${test_seams[*]} " != *" $file "* ]]; then
      # The programs reach the library through its public headers alone.
      echo "$file includes $target, an internal header of the library"
      broken=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find include src apps mpi python tools -type f \( -name '*.hpp' -o -name '*.cpp' \) | sort)

if ((broken)); then
  echo "check_layers.sh: the layer rule of docs/architecture.md is broken (above)"
  exit 1
fi
echo "check_layers.sh: $checked includes checked, none of them into a layer below"
