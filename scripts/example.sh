#!/usr/bin/env bash
# Sets everything up (see setup.sh; TORCH_SOURCE=debian for Debian's torch),
# then runs the example end to end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="$(bash "$ROOT/scripts/setup.sh" | tail -n 1)"
cd "$ROOT"
exec "$PY" examples/train_dendrites.py "$@"
