"""Shared test set-up: the torvelcore stand-in on the import path, and a
recorder in place of the interactive debugger."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standin")
if STANDIN not in sys.path:
    sys.path.insert(0, STANDIN)


@pytest.fixture
def debugger_stops(monkeypatch):
    """Replaces pdb.set_trace; the returned list counts the stops."""
    import pdb

    stops = []
    monkeypatch.setattr(pdb, "set_trace", lambda *a, **k: stops.append(1))
    return stops
