"""Runs a probe in a fresh interpreter, so that a probe that takes the
process down (a segmentation fault, a C stack overflow) counts as one failed
case instead of ending the whole test run."""
import os
import shutil
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standin")
TESTS = os.path.join(ROOT, "tests")


def run_probe(code, timeout=120, env=None):
    """Runs `code` (dedented) with the stand-in and the test helpers on the
    path, and the variables `env` added to the environment; returns the
    finished process. A crash shows as a negative return code (the signal);
    a probe that outlives `timeout` seconds is killed and raises
    subprocess.TimeoutExpired."""
    env = dict(os.environ, **(env or {}), PYTHONPATH=os.pathsep.join([STANDIN, TESTS]))
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=env, cwd="/",
                          capture_output=True, text=True, timeout=timeout)


def build_preloadable(tmp_path_factory, source):
    """Builds tests/`source` (a C++ file) into a preloadable library for this
    run and returns its path; skips where there is no C++ compiler."""
    import pytest

    if shutil.which("g++") is None:
        pytest.skip("no C++ compiler to build the test library with")
    stem = os.path.splitext(source)[0]
    built = tmp_path_factory.mktemp(stem) / f"{stem}.so"
    done = subprocess.run(["g++", "-shared", "-fPIC", "-O1", "-U_FORTIFY_SOURCE", "-o", str(built),
                           os.path.join(TESTS, source), "-ldl"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return str(built)


def preloading(library):
    """LD_PRELOAD for a probe that preloads `library` after what this process
    has preloaded already (the sanitizers' runtimes, under them)."""
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))


def assert_probe(code, expect_stdout=None, timeout=120, env=None):
    """Runs the probe and asserts that it ended normally (status 0), and,
    when given, that its last line of output is `expect_stdout`."""
    try:
        done = run_probe(code, timeout, env)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the probe was still running after {timeout} s") from None
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout}\n{done.stderr}"
    if expect_stdout is not None:
        lines = done.stdout.strip().splitlines()
        assert lines and lines[-1] == expect_stdout, done.stdout + done.stderr
    return done
