"""The package as pip sees it: the compiled modules run only with the torch
they were built against (the build records its torch, and the package refuses
another one at import with the command that rebuilds it), the metadata states
what the package needs, and a build that cannot work stops with one line that
says what to run."""
import importlib.metadata
import os
import shutil
import subprocess
import sys

import pytest
import torch
from packaging.requirements import Requirement

import torvelgrad
from torvelgrad import _build_info

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_build_records_the_torch_in_use():
    assert _build_info.TORCH_VERSION == torch.__version__


def import_error_of_a_copy(package_parent):
    """Imports a copy of the installed package whose record names another
    torch, and returns the last line of the error."""
    copy = package_parent / "torvelgrad"
    shutil.copytree(os.path.dirname(torvelgrad.__file__), copy, dirs_exist_ok=True)
    (copy / "_build_info.py").write_text("TORCH_VERSION = '0.0.1-other'\n")
    done = subprocess.run(
        [sys.executable, "-P", "-c", "import torvelgrad.tg_dendrites"],
        env=dict(os.environ, PYTHONPATH=str(package_parent)), cwd="/", capture_output=True, text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: torvelgrad was built against torch 0.0.1-other, "
                           f"but torch {torch.__version__} is installed")
    return last


def test_installed_copy_under_another_torch_names_the_reinstall(tmp_path):
    last = import_error_of_a_copy(tmp_path)
    assert last.endswith("Rebuild it from its source folder with: "
                         "python -m pip install --no-build-isolation --force-reinstall --no-deps .")


def test_copy_in_a_source_folder_under_another_torch_names_the_in_place_rebuild(tmp_path):
    # An editable install imports the package from its source folder, where a
    # regular reinstall would leave the stale modules and record in place.
    source = tmp_path / "source folder"
    (source / "torvelgrad" / "csrc").mkdir(parents=True)
    (source / "setup.py").write_text("")
    last = import_error_of_a_copy(source)
    assert last.endswith("Rebuild it in place with: "
                         f"{sys.executable} -m pip install --no-build-isolation --no-deps -e '{source}'")


def test_metadata_names_the_version_and_requirements_this_environment_meets():
    assert importlib.metadata.version("torvelgrad") == torvelgrad.__version__
    requirements = {Requirement(text).name: Requirement(text)
                    for text in importlib.metadata.requires("torvelgrad")}
    assert sorted(requirements) == ["numpy", "safetensors", "torch"]
    for name, requirement in requirements.items():
        # Debian's torch calls itself 1.13.0a0+gitunknown: a pre-release that
        # must count, or pip would fetch another torch for it.
        installed = importlib.metadata.version(name)
        assert requirement.specifier.contains(installed, prereleases=True), (requirement, installed)


SETUP_STOPS = [
    # (what the build meets, prelude run before setup.py, start of the line)
    ("no torch", "sys.modules['torch'] = None",
     "torvelgrad: cannot import torch (import of torch halted; None in sys.modules)"),
    ("setuptools 59", "import setuptools; setuptools.__version__ = '59.6.0'",
     "torvelgrad: the build needs setuptools 64 or newer, this is 59.6.0"),
    ("setuptools 66 without wheel", "import setuptools; setuptools.__version__ = '66.1.1'; "
     "sys.modules['wheel'] = None",
     "torvelgrad: building a wheel with setuptools 66.1.1 needs the package wheel"),
]


@pytest.mark.parametrize("prelude, start", [case[1:] for case in SETUP_STOPS],
                         ids=[case[0] for case in SETUP_STOPS])
def test_setup_stops_with_one_line_naming_the_install_command(prelude, start):
    # the first hook pip runs with setuptools' build_meta: metadata of a wheel
    done = subprocess.run(
        [sys.executable, "-P", "-c",
         f"import sys; {prelude}; sys.argv = ['setup.py', 'dist_info']; "
         "exec(compile(open('setup.py').read(), 'setup.py', 'exec'))"],
        cwd=ROOT, capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stdout == ""
    [line] = done.stderr.strip().splitlines()
    assert line.startswith(start)
    assert line.endswith("python -m pip install --no-build-isolation .")
