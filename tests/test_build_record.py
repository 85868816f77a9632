"""The compiled modules run only with the torch they were built against: the
build records its torch and the package refuses another one at import."""
import os
import shutil
import subprocess
import sys

import torch

import torvelgrad
from torvelgrad import _build_info


def test_build_records_the_torch_in_use():
    assert _build_info.TORCH_VERSION == torch.__version__


def test_import_under_another_torch_fails_with_a_clear_import_error(tmp_path):
    # A copy of the installed package whose record names another torch.
    copy = tmp_path / "torvelgrad"
    shutil.copytree(os.path.dirname(torvelgrad.__file__), copy)
    (copy / "_build_info.py").write_text("TORCH_VERSION = '0.0.1-other'\n")
    done = subprocess.run(
        [sys.executable, "-P", "-c", "import torvelgrad.tg_dendrites"],
        env=dict(os.environ, PYTHONPATH=str(tmp_path)), cwd="/", capture_output=True, text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: torvelgrad was built against torch 0.0.1-other, "
                           f"but torch {torch.__version__} is installed")
    assert "pip install --no-build-isolation --force-reinstall --no-deps ." in last
