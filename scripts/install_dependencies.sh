#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that are missing.
set -euo pipefail
# Whatever apt says goes to standard error, so that a command line that starts with this script
# keeps standard output for the answer.
exec >&2

# gnuplot draws the pictures (scripts/draw_pictures.sh), and their test needs it; OpenMPI builds and
# runs collision_sweep_mpi and its tests (iproute2 makes the two hosts of one of them); pybind11,
# Python's headers and NumPy build the Python package, pytest runs its tests; clang and its runtime
# libraries build the fuzz targets (libFuzzer; the other sanitized builds take theirs from g++).
# --pictures installs gnuplot alone, for a machine that builds already; --bench adds the benchmark
# tools; --docs adds matplotlib, which the example of docs/python.md draws with.
packages=(g++ make cmake libgtest-dev libcli11-dev gnuplot-nox libopenmpi-dev openmpi-bin iproute2 xz-utils
          pybind11-dev python3-dev python3-numpy python3-pytest clang libclang-rt-14-dev)
extra=()
for option in "$@"; do
  case "$option" in
    --bench) extra+=(hyperfine time python3) ;;
    --pictures) packages=(gnuplot-nox) ;;
    --docs) extra+=(python3-matplotlib) ;;
    *) echo "install_dependencies.sh: unknown option '$option' (takes --bench, --docs, --pictures)" >&2; exit 2 ;;
  esac
done

packages+=("${extra[@]}")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
