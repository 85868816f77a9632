"""Shared test set-up: the torvelcore stand-in on the import path, and a
recorder in place of the interactive debugger."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standin")
if STANDIN not in sys.path:
    sys.path.insert(0, STANDIN)


def pytest_configure(config):
    """The suite tests an installed torvelgrad (scripts/test.sh sets one up).
    Where this Python has none, the source folder, put last on the path for
    this one import, stops the run with the one line that says what to run,
    instead of an import error for every test file."""
    sys.path.append(ROOT)
    try:
        import torvelgrad.tg_defaults  # noqa: F401
    except ImportError as error:
        raise pytest.UsageError(str(error)) from None
    finally:
        sys.path.remove(ROOT)


@pytest.fixture
def debugger_stops(monkeypatch):
    """Replaces pdb.set_trace; the returned list counts the stops."""
    import pdb

    stops = []
    monkeypatch.setattr(pdb, "set_trace", lambda *a, **k: stops.append(1))
    return stops
