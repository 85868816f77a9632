"""The README's quick start runs as written: taken from README.md by its
marker and run in a new interpreter with the stand-in on PYTHONPATH, it saves
<folder>/<name>_tvl.pt in the format torvelcore's setting chooses, and the
network loaded from it gives the outputs of the saved one."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKER = "<!-- quick start: tests/test_readme_quick_start.py runs this block as written -->"
SAFETENSORS_LINE = "GTL.cfg.set_using_safe_tensors(True)"


def quick_start():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    assert readme.count(MARKER) == 1
    block = re.match(r"\s*```python\n(.*?)\n```\n", readme.split(MARKER)[1], re.S)
    assert block, "the marker is not followed by a python block"
    return block.group(1) + "\n"


def run(code, folder):
    (folder / "quick_start.py").write_text(code)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "standin"))
    return subprocess.run([sys.executable, "-P", "quick_start.py"], cwd=folder, env=env, capture_output=True,
                          text=True, timeout=300)


def test_the_quick_start_runs_as_written(tmp_path):
    code = quick_start()
    assert len(code.splitlines()) <= 25
    done = run(code, tmp_path)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr
    assert os.listdir(tmp_path / "saved") == ["my_net_tvl.pt"]
    with open(tmp_path / "saved" / "my_net_tvl.pt", "rb") as f:
        assert f.read(2) != b"PK"  # safetensors, not PyTorch's zip archive


@pytest.mark.parametrize("change", ["PyTorch's format", "a network that was not loaded"])
def test_the_quick_start_checks_what_it_says(tmp_path, change):
    # Its last line compares real outputs, and the format follows the setting.
    code = quick_start()
    if change == "PyTorch's format":
        assert code.count(SAFETENSORS_LINE) == 1
        code = code.replace(SAFETENSORS_LINE, SAFETENSORS_LINE.replace("True", "False"))
        expected = "True\n"
    else:
        # the same shape, cleaned, but left as it was made
        code, n = re.subn(r"^loaded = .*$", "loaded = tg_nettools.clean_net(later)", code, flags=re.M)
        assert n == 1
        expected = "False\n"
    done = run(code, tmp_path)
    assert (done.returncode, done.stdout) == (0, expected), done.stderr
    if change == "PyTorch's format":
        with open(tmp_path / "saved" / "my_net_tvl.pt", "rb") as f:
            assert f.read(2) == b"PK"
