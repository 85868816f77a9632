#!/usr/bin/env bash
# Set-up for a Debian 12 machine: installs what is missing, then builds.
#   - Debian packages: PyTorch with its C++ headers, NumPy, pybind11, ninja, pytest
#   - a virtual environment .venv (with the system's site packages, so it sees
#     Debian's torch) holding safetensors from PyPI
#   - torvelgrad itself, built and installed into .venv
# Sourced by scripts/example.sh and scripts/test.sh; safe to run again.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

APT_PACKAGES=(g++ python3-dev python3-venv python3-torch libtorch-dev python3-numpy
              pybind11-dev ninja-build python3-pytest)
SAFETENSORS="safetensors==0.8.0"

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
if ! .venv/bin/python -c "import safetensors" 2>/dev/null; then
  echo "setup: installing $SAFETENSORS from PyPI"
  .venv/bin/pip install -q --disable-pip-version-check "$SAFETENSORS"
fi

echo "setup: building torvelgrad"
start=$(date +%s)
log="$ROOT/build/pip-install.log"
mkdir -p "$ROOT/build"
if ! .venv/bin/pip install --disable-pip-version-check --no-build-isolation --no-deps . >"$log" 2>&1; then
  grep -E "error|Error" "$log" | grep -v -E "^\s+File " | tail -n 40 >&2
  echo "setup: the build failed; the whole log is $log" >&2
  exit 1
fi
(cd / && PYTHONPATH="$ROOT/standin" "$ROOT/.venv/bin/python" -c "import torvelgrad.tg_defaults, torvelgrad.tg_dendrites, torvelgrad.tg_rebuild, torvelgrad.tg_compact, torvelgrad.tg_nettools") \
  || { echo "setup: the build failed" >&2; exit 1; }
echo "setup: build done in $(( $(date +%s) - start )) s"
