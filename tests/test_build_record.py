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


# Imports from a source folder that was never built, as Python run in the
# repository root without -P makes them: (statement, last line of the error).
UNBUILT_IMPORTS = {
    "from the package": ("from torvelgrad import tg_nettools", "ImportError: No module named 'torvelgrad.tg_nettools': "),
    "by dotted name": ("import torvelgrad.tg_defaults", "ImportError: No module named 'torvelgrad.tg_defaults': "),
    "a name it does not have": ("import torvelgrad.other", "ModuleNotFoundError: No module named 'torvelgrad.other'"),
}


@pytest.mark.parametrize("case", UNBUILT_IMPORTS)
def test_import_from_an_unbuilt_source_folder_says_what_to_run(tmp_path, case):
    statement, start = UNBUILT_IMPORTS[case]
    source = tmp_path / "source folder"
    shutil.copytree(os.path.join(ROOT, "torvelgrad"), source / "torvelgrad",
                    ignore=shutil.ignore_patterns("*.so", "_build_info.py", "__pycache__"))
    shutil.copy(os.path.join(ROOT, "setup.py"), source)
    done = subprocess.run([sys.executable, "-c", statement], cwd=source, capture_output=True, text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(start)
    if start.startswith("ImportError"):
        assert last.endswith(
            f"torvelgrad was imported from the source folder {source / 'torvelgrad'}, which holds no compiled "
            f"modules. Run Python with -P (python -P ...) or from another folder to use the installed torvelgrad, "
            f"or build it in place with: {sys.executable} -m pip install --no-build-isolation --no-deps "
            f"-e '{source}'")
    else:
        assert last == start


# A failed build's log as pip writes it (command lines shortened), and the
# lines of it that the set-up shows.
FAILED_BUILD_LOG = """\
  error: subprocess-exited-with-error
      building 'torvelgrad.tg_defaults' extension
      [1/2] c++ -MMD -MF build/a.o.d -Wall -Werror=format-security -c torvelgrad/csrc/a.cpp -o build/a.o
      FAILED: build/b.o
      c++ -MMD -MF build/b.o.d -Wall -Werror=format-security -c torvelgrad/csrc/b.cpp -o build/b.o
      torvelgrad/csrc/b.cpp: In function 'void f()':
      torvelgrad/csrc/b.cpp:5:14: error: invalid conversion from 'const char*' to 'int' [-fpermissive]
          5 | int broken = "x";
            |              ^~~
      torvelgrad/csrc/b.cpp:6:1: note: in expansion of macro 'TG_MODULE'
          6 | TG_MODULE(tg_defaults, m) {
      /usr/bin/ld: build/c.o: in function `g': undefined reference to `h'
      ninja: build stopped: subcommand failed.
      Traceback (most recent call last):
        File "/usr/lib/python3/dist-packages/torch/utils/cpp_extension.py", line 1900, in _run_ninja_build
      RuntimeError: Error compiling objects for extension
  ERROR: Failed building wheel for torvelgrad
"""


def test_a_failed_build_shows_the_error_lines_not_the_command_lines(tmp_path):
    log = tmp_path / "pip-install.log"
    log.write_text(FAILED_BUILD_LOG)
    shown = subprocess.run(["awk", "-f", os.path.join(ROOT, "scripts", "build_errors.awk"), str(log)],
                           capture_output=True, text=True, check=True).stdout
    assert [line.strip() for line in shown.splitlines()] == [
        "error: subprocess-exited-with-error",
        "FAILED: build/b.o",
        "torvelgrad/csrc/b.cpp:5:14: error: invalid conversion from 'const char*' to 'int' [-fpermissive]",
        '5 | int broken = "x";',
        "|              ^~~",
        "/usr/bin/ld: build/c.o: in function `g': undefined reference to `h'",
        "RuntimeError: Error compiling objects for extension",
        "ERROR: Failed building wheel for torvelgrad",
    ]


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
