#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that are missing.
set -euo pipefail

# --bench adds the benchmark tools; --pictures adds gnuplot, which scripts/draw_pictures.sh and
# its test need (CI installs it).
packages=(g++ make cmake libgtest-dev libcli11-dev)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(hyperfine time) ;;
    --pictures) packages+=(gnuplot-nox) ;;
    *) echo "install_dependencies.sh: unknown option '$option' (takes --bench, --pictures)" >&2; exit 2 ;;
  esac
done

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
