"""The input file of the compaction self-test (examples/compact_selftest.py),
made in one command by examples/make_selftest_system.py."""
import os
import runpy
import subprocess
import sys

import torch

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def test_made_system_runs_through_the_selftest(tmp_path, monkeypatch, debugger_stops, capsys):
    done = subprocess.run([sys.executable, "-P", os.path.join(EXAMPLES, "make_selftest_system.py")],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    path = tmp_path / "system" / "sigmoid_linear.pt"
    assert done.stdout == f"wrote {path}\n"
    import torvelcore.utils_torvelcore as UTL

    saved = torch.load(str(path), weights_only=False)
    assert [nm.dendrite_module.num_dendrites for nm in UTL.neuron_modules(saved)] == [2, 2]

    monkeypatch.chdir(tmp_path)
    result = runpy.run_path(os.path.join(EXAMPLES, "compact_selftest.py"), run_name="__main__")
    # two neuron modules, each with its 2 dendrites folded into a block: one
    # stop per block forward, then the closing stop
    assert len(debugger_stops) == 3
    assert result["temp"].shape == (128, 4)
    assert torch.allclose(result["temp"], result["temp2"], atol=1e-5)
    assert torch.allclose(result["temp"], result["temp3"], atol=1e-5)
    assert capsys.readouterr().out.count("tensor(") == 3
