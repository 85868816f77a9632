#!/usr/bin/env bash
# Sets everything up (see setup.sh; TORCH_SOURCE=debian for Debian's torch),
# then runs the test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="$(bash "$ROOT/scripts/setup.sh" | tail -n 1)"
cd "$ROOT"
# -P: the repo root must not shadow the installed package.
exec "$PY" -P -m pytest -q "$@"
