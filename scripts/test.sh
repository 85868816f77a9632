#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
# pytest comes from Debian (the venv sees the system's packages) and has no
# script in .venv/bin; -P keeps the source folder off sys.path, so the tests
# import the installed package.
exec .venv/bin/python -P -m pytest -q "$@"
