#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
# -P: the repo root must not shadow the installed package.
exec .venv/bin/python -P -m pytest -q "$@"
