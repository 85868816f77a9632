#!/usr/bin/env bash
# Set-up for a Debian 12 machine: installs what is missing, then builds.
# Safe to run again; run by scripts/example.sh and scripts/test.sh.
#
# Which torch torvelgrad is built against and runs with is chosen by
# TORCH_SOURCE:
#   pypi    (default) the current torch from PyPI, in the virtual environment
#           .venv, with NumPy, safetensors and pytest from PyPI;
#   debian  Debian's python3-torch 1.13 with its C++ headers, NumPy and pytest,
#           in .venv-debian (made with --system-site-packages, so it sees
#           them), safetensors from PyPI, and OpenBLAS so that Debian's torch
#           does not run on the reference BLAS.
# Both need the compiler, Python's headers, venv and ninja from Debian.
# Prints the path of the environment's python as its last line.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# Everything but the final path goes to standard error.
exec 3>&1 1>&2
# A Ctrl-C (SIGINT to the whole foreground group, pip included) says what it
# stopped, and ends the set-up as an interrupted command ends: killed by SIGINT,
# which the shell running it sees. Bash runs the trap once pip has returned,
# before it looks at pip's status, which only says that pip was cancelled.
doing="the set-up"
trap 'echo "setup: $doing was interrupted"; trap - INT; kill -INT $$' INT

TORCH_SOURCE="${TORCH_SOURCE:-pypi}"
# The torch releases from PyPI this project is tested with (2.6 is the first
# whose torch.load reads weights only by default).
PYPI_TORCH="torch>=2.6,<2.16"
SAFETENSORS="safetensors==0.8.0"

APT_PACKAGES=(g++ python3-dev python3-venv ninja-build)
case "$TORCH_SOURCE" in
  pypi)
    VENV=.venv
    PIP_PACKAGES=("$PYPI_TORCH" numpy "$SAFETENSORS" pytest setuptools wheel)
    ;;
  debian)
    VENV=.venv-debian
    APT_PACKAGES+=(python3-torch libtorch-dev python3-numpy pybind11-dev python3-pytest
                   python3-setuptools python3-wheel libopenblas0-pthread)
    PIP_PACKAGES=("$SAFETENSORS")
    ;;
  *)
    echo "setup: TORCH_SOURCE must be 'pypi' or 'debian', not '$TORCH_SOURCE'"
    exit 2
    ;;
esac

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: missing Debian packages ${missing[*]}, and no root or sudo to install them: see \"Without root or sudo\" in README.md"
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  # Its output goes, and its messages show, all but debconf's note that it
  # delays package configuration where apt-utils is missing (as on a minimal
  # system), which is no fault. An error still ends the set-up with apt-get's
  # status.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" 2>&1 >/dev/null \
    | { grep -v -x "debconf: delaying package configuration, since apt-utils is not installed" || true; }
fi

# An environment of the other kind under this name (made by an older set-up) is made anew.
want_system=false
[ "$TORCH_SOURCE" = debian ] && want_system=true
if [ -f "$VENV/pyvenv.cfg" ] && ! grep -q "include-system-site-packages = $want_system" "$VENV/pyvenv.cfg"; then
  rm -rf "$VENV"
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV"
  if $want_system; then
    /usr/bin/python3 -m venv --system-site-packages "$VENV"
  else
    /usr/bin/python3 -m venv "$VENV"
  fi
fi
PY="$ROOT/$VENV/bin/python"
# Installs only when a requirement is not met yet, so a set-up machine needs no network.
if ! "$PY" - "${PIP_PACKAGES[@]}" <<'EOF' 2>/dev/null
import sys
from importlib.metadata import version
from packaging.requirements import Requirement
for spec in sys.argv[1:]:
    req = Requirement(spec)
    assert req.specifier.contains(version(req.name), prereleases=True), spec
EOF
then
  echo "setup: installing from PyPI into $VENV: ${PIP_PACKAGES[*]}"
  "$PY" -m pip install -q --disable-pip-version-check packaging "${PIP_PACKAGES[@]}"
fi

echo "setup: building torvelgrad against torch $("$PY" -c 'import torch; print(torch.__version__)' 2>/dev/null)"
start=$(date +%s)
doing="the build"
log="$ROOT/build/pip-install-$TORCH_SOURCE.log"
mkdir -p "$ROOT/build"
if ! "$PY" -m pip install --disable-pip-version-check --no-build-isolation --no-deps . >"$log" 2>&1; then
  awk -f "$ROOT/scripts/build_errors.awk" "$log" | tail -n 40
  echo "setup: the build failed; the whole log is $log"
  exit 1
fi
(cd / && PYTHONPATH="$ROOT/standin" "$PY" -c "import torvelgrad.tg_defaults, torvelgrad.tg_dendrites, torvelgrad.tg_rebuild, torvelgrad.tg_compact, torvelgrad.tg_nettools") \
  || { echo "setup: the build failed"; exit 1; }
echo "setup: build done in $(( $(date +%s) - start )) s"
echo "$PY" >&3
