#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the example end to end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
exec .venv/bin/python examples/train_dendrites.py "$@"
