"""The package as pip sees it: the compiled modules run only with the torch
they were built against (the build records its torch, and the package refuses
another one at import with the command that rebuilds it), the metadata states
what the package needs, and a build that cannot work stops with one line that
says what to run."""
import importlib.metadata
import os
import re
import shlex
import shutil
import signal
import site
import subprocess
import sys
import time
import venv

import pytest
import torch
from packaging.requirements import Requirement

import torvelgrad
from torvelgrad import _build_info

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_build_records_the_torch_in_use():
    assert _build_info.TORCH_VERSION == torch.__version__


# What a torvelgrad that a Python cannot use from its source folder SOURCE
# says to run: the set-up commands first, then what works in that Python alone.
SET_UP = ("run `bash scripts/test.sh` (the tests) or `bash scripts/example.sh` (the example) in {source}, "
          "which install what is missing, build torvelgrad into .venv and run with it")
WITH_P = "; or run Python with -P (python -P ...) or from another folder to use the torvelgrad installed in it"
IN_PLACE = "; or build it in place for this Python with: {python} -m pip install --no-build-isolation --no-deps -e {source}"


def what_to_run(source, python, *ways):
    """The hint for the source folder `source` under `python`: the set-up
    commands, then `ways` (WITH_P, IN_PLACE) in that order."""
    fill = dict(source=shlex.quote(str(source)), python=shlex.quote(str(python)))
    return "".join(part.format(**fill) for part in (SET_UP, *ways))


@pytest.fixture(scope="module")
def system_python():
    """Debian's python3, which its package manager claims (an EXTERNALLY-MANAGED
    file beside its standard library: pip refuses to install into it), with
    Debian's torch."""
    python = "/usr/bin/python3"
    probe = ("import importlib.util, os, sysconfig; "
             "print(os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')) "
             "and importlib.util.find_spec('torch') is not None)")
    if not os.path.isfile(python) or subprocess.run([python, "-c", probe], capture_output=True,
                                                    text=True).stdout.strip() != "True":
        pytest.skip(f"{python} is not an externally managed Python with torch (Debian's python3 with python3-torch)")
    return python


def path_lines(pth):
    """The folders that a .pth file puts on the path (its lines that are
    neither comments nor `import` statements, relative to its folder, as
    site reads them), or None when it also runs code."""
    folders = []
    with open(pth) as f:
        for line in f:
            line = line.rstrip()
            if line.startswith(("import ", "import\t")):
                return None
            if line and not line.startswith("#"):
                folders.append(os.path.join(os.path.dirname(pth), line))
    return folders


def python_without(folder, *left_out):
    """A virtual environment in `folder` that holds what this Python's site
    folders hold but the distributions named `left_out`: this Python as it was
    before they were installed. Returns its python.

    A .pth file that adds folders to the path (an environment layered on
    another one, say) is not linked: the entries of those folders are, so
    that left-out distributions in them stay out too. One that runs code is
    linked as it is; where something left out still comes in (through such a
    file), the test cannot have the Python it needs and is skipped."""
    venv.create(folder, symlinks=True, with_pip=False)
    python = folder / "bin" / "python"
    site_packages = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                   capture_output=True, text=True, check=True).stdout.strip()
    site_folders = list(filter(os.path.isdir, site.getsitepackages()))
    for site_folder in site_folders:  # grows by the folders that .pth files add, in the order site adds them
        for entry in sorted(os.listdir(site_folder)):
            source = os.path.join(site_folder, entry)
            added = path_lines(source) if entry.endswith(".pth") and os.path.isfile(source) else None
            if added is not None:
                site_folders.extend(f for f in added if os.path.isdir(f) and f not in site_folders)
                continue
            link = os.path.join(site_packages, entry)
            if re.split(r"[-.]", entry)[0] not in left_out and not os.path.lexists(link):
                os.symlink(source, link)
    still_there = subprocess.run(
        [python, "-c", "import importlib.util, sys; print(*[n for n in sys.argv[1:] if importlib.util.find_spec(n)])",
         *left_out], cwd="/", capture_output=True, text=True, check=True).stdout.split()
    if still_there:
        pytest.skip(f"a virtual environment made from this Python's site folders without {', '.join(still_there)} "
                    f"still imports it (a .pth file that runs code brings it in)")
    # the command `pytest` as pip writes it, from pytest's own entry point
    [entry] = importlib.metadata.entry_points(group="console_scripts", name="pytest")
    (folder / "bin" / "pytest").write_text(f"#!{python}\nimport sys\nfrom {entry.module} import {entry.attr}\n"
                                           f"sys.exit({entry.attr}())\n")
    (folder / "bin" / "pytest").chmod(0o755)
    return python


@pytest.fixture(scope="module")
def fresh_clone(tmp_path_factory):
    """The repository as a fresh clone has it: nothing built, nothing
    installed (a space in its path, which the hints quote)."""
    clone = tmp_path_factory.mktemp("clone") / "fresh clone"
    build_products = shutil.ignore_patterns("*.so", "_build_info.py", "__pycache__", "*.egg-info")
    for folder in ("torvelgrad", "scripts", "examples", "standin", "tests"):
        shutil.copytree(os.path.join(ROOT, folder), clone / folder, ignore=build_products)
    for file in ("setup.py", "pyproject.toml", "README.md"):
        shutil.copy(os.path.join(ROOT, file), clone)
    return clone


def a_source_folder(tmp_path):
    """A folder laid out as the repository is, as far as the package looks:
    its C++ sources' folder, setup.py, the set-up scripts and the stand-in
    (a space in its path, which the hints quote)."""
    source = tmp_path / "source folder"
    for folder in ("torvelgrad/csrc", "scripts", "standin"):
        (source / folder).mkdir(parents=True)
    (source / "scripts" / "test.sh").write_text("")
    (source / "setup.py").write_text("")
    return source


def import_error_of_a_copy(package_parent, python=sys.executable):
    """Imports a copy of the installed package whose record names another
    torch, and returns the last line of the error."""
    copy = package_parent / "torvelgrad"
    shutil.copytree(os.path.dirname(torvelgrad.__file__), copy, dirs_exist_ok=True)
    (copy / "_build_info.py").write_text("TORCH_VERSION = '0.0.1-other'\n")
    done = subprocess.run(
        [python, "-P", "-c", "import torch; print(torch.__version__, flush=True); import torvelgrad.tg_dendrites"],
        env=dict(os.environ, PYTHONPATH=str(package_parent)), cwd="/", capture_output=True, text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: torvelgrad was built against torch 0.0.1-other, "
                           f"but torch {done.stdout.strip()} is installed")
    return last


def test_installed_copy_under_another_torch_names_the_reinstall(tmp_path):
    last = import_error_of_a_copy(tmp_path)
    assert last.endswith("Rebuild it from its source folder with: "
                         "python -m pip install --no-build-isolation --force-reinstall --no-deps .")


@pytest.mark.parametrize("debian", [False, True], ids=["a virtual environment", "Debian's system Python"])
def test_copy_in_a_source_folder_under_another_torch_says_what_to_run(tmp_path, request, debian):
    # An editable install imports the package from its source folder, where a
    # regular reinstall would leave the stale modules and record in place:
    # the rebuild is in place, where the Python lets pip install.
    python = request.getfixturevalue("system_python") if debian else sys.executable
    source = a_source_folder(tmp_path)
    last = import_error_of_a_copy(source, python)
    ways = () if debian else (IN_PLACE,)
    assert last.endswith(f"To set it up for this torch, {what_to_run(source, python, *ways)}")


# Imports from a source folder that was never built, as Python run in the
# repository root without -P makes them: (statement, last line of the error).
UNBUILT_IMPORTS = {
    "from the package": ("from torvelgrad import tg_nettools", "ImportError: No module named 'torvelgrad.tg_nettools': "),
    "by dotted name": ("import torvelgrad.tg_defaults", "ImportError: No module named 'torvelgrad.tg_defaults': "),
    "a name it does not have": ("import torvelgrad.other", "ModuleNotFoundError: No module named 'torvelgrad.other'"),
}


@pytest.mark.parametrize("case", UNBUILT_IMPORTS)
def test_import_from_an_unbuilt_source_folder_says_what_to_run(fresh_clone, case):
    # This Python has torvelgrad installed: the source folder shadows it.
    statement, start = UNBUILT_IMPORTS[case]
    done = subprocess.run([sys.executable, "-c", statement], cwd=fresh_clone, capture_output=True, text=True)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(start)
    if start.startswith("ImportError"):
        assert last.endswith(
            f"torvelgrad was imported from the source folder {fresh_clone / 'torvelgrad'}, which holds no compiled "
            f"modules for this Python: {what_to_run(fresh_clone, sys.executable, WITH_P, IN_PLACE)}")
    else:
        assert last == start


NO_TORVELGRAD = "ImportError: No module named 'torvelgrad.tg_nettools': torvelgrad was imported from the source folder "
NO_TORCH = "ModuleNotFoundError: No module named 'torch', which torvelgrad needs: "


@pytest.mark.parametrize("python", ["Debian's system Python", "a venv with torch", "a venv without torch"])
def test_a_fresh_clone_says_what_to_run_under_any_python(fresh_clone, tmp_path, request, python):
    # Nothing of torvelgrad is installed in any of these: no -P to suggest.
    if python == "Debian's system Python":
        executable, ways = request.getfixturevalue("system_python"), ()  # pip refuses to install
    elif python == "a venv with torch":
        executable = python_without(tmp_path / "venv", "torvelgrad")
        ways = (IN_PLACE,)
    else:
        executable = python_without(tmp_path / "venv", "torvelgrad", "torch")
    done = subprocess.run([executable, "-c", "import torvelgrad.tg_nettools"], cwd=fresh_clone,
                          capture_output=True, text=True)
    assert done.returncode == 1
    if python == "a venv without torch":
        expected = NO_TORCH + what_to_run(fresh_clone, executable)
    else:
        expected = (f"{NO_TORVELGRAD}{fresh_clone / 'torvelgrad'}, which holds no compiled modules for this Python: "
                    + what_to_run(fresh_clone, executable, *ways))
    assert done.stderr.strip().splitlines()[-1] == expected


# What a newcomer runs in a fresh clone, and from where (relative to the clone):
# the example, the suite, the package; with pytest's and Python's own start of the line.
FIRST_RUNS = {
    "the example": (["{python}", "examples/train_dendrites.py"], ".", ""),
    "the example from another folder": (["{python}", "{clone}/examples/train_dendrites.py"], "..", ""),
    "pytest": (["{bin}/pytest"], ".", "ERROR: "),
    "python -m pytest": (["{python}", "-m", "pytest"], ".", "ERROR: "),
    "python -P -m pytest": (["{python}", "-P", "-m", "pytest"], ".", "ERROR: "),
    "import torvelgrad": (["{python}", "-c", "import torvelgrad"], ".", "ModuleNotFoundError: "),
}


@pytest.fixture(scope="module")
def python_without_torch(tmp_path_factory):
    return python_without(tmp_path_factory.mktemp("env") / "venv", "torvelgrad", "torch")


@pytest.mark.parametrize("case", FIRST_RUNS)
def test_a_fresh_clone_says_what_to_run_wherever_a_newcomer_starts(fresh_clone, python_without_torch, case):
    command, where, start = FIRST_RUNS[case]
    fill = dict(python=python_without_torch, bin=python_without_torch.parent, clone=fresh_clone)
    done = subprocess.run([part.format(**fill) for part in command], cwd=fresh_clone / where,
                          capture_output=True, text=True)
    assert done.returncode != 0
    lines = done.stderr.strip().splitlines()
    assert lines[-1] == start + NO_TORCH.partition(": ")[2] + what_to_run(fresh_clone, python_without_torch)
    if case != "import torvelgrad":
        assert len(lines) == 1, done.stderr  # the line alone, no traceback


NO_TORVELCORE = ("ModuleNotFoundError: No module named 'torvelcore', which torvelgrad needs: torvelgrad is an "
                 "add-on to torvelcore, a separate package that this Python does not have; install torvelcore")
NO_TORVELCORE_END = {
    "installed": " (the stand-in in torvelgrad's source repository, its folder standin/ on PYTHONPATH, serves only "
                 "that repository's tests and example)",
    "a source folder": ", or, for the tests and the example of this repository, use its stand-in: put {standin} on "
                       "PYTHONPATH; or " + SET_UP,
}


@pytest.mark.parametrize("where", NO_TORVELCORE_END)
@pytest.mark.parametrize("module", ["tg_dendrites", "tg_rebuild", "tg_compact", "tg_nettools"])
def test_a_module_without_torvelcore_says_what_it_is_and_what_to_do(tmp_path, where, module):
    # Under a Python that has no torvelcore (here: without the stand-in on its
    # path), tg_defaults imports, and each module that needs torvelcore ends
    # with the one line, as an error that callers catching the missing
    # module still catch.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    fill = {}
    if where == "a source folder":  # a built copy of the package in a source folder, as an editable install has it
        source = a_source_folder(tmp_path)
        shutil.copytree(os.path.dirname(torvelgrad.__file__), source / "torvelgrad", dirs_exist_ok=True)
        env["PYTHONPATH"] = str(source)
        fill = dict(source=shlex.quote(str(source)), standin=shlex.quote(str(source / "standin")))
    child = (f"import importlib.util, sys\n"
             f"assert importlib.util.find_spec('torvelcore') is None, 'this Python has a torvelcore'\n"
             f"import torvelgrad.tg_defaults\n"
             f"try:\n"
             f"    import torvelgrad.{module}\n"
             f"except ModuleNotFoundError as error:\n"
             f"    print(error.name, torvelgrad.__file__, sep='\\n', flush=True)\n"
             f"    raise\n")
    done = subprocess.run([sys.executable, "-P", "-c", child], env=env, cwd="/", capture_output=True, text=True)
    assert done.returncode == 1
    name, imported = done.stdout.splitlines()
    assert name == "torvelcore"
    if where == "a source folder":
        assert imported == str(source / "torvelgrad" / "__init__.py")
    lines = done.stderr.strip().splitlines()
    assert lines[-1] == NO_TORVELCORE + NO_TORVELCORE_END[where].format(**fill)
    # the importer's own frame, none of torvelgrad's
    assert [line for line in lines if line.lstrip().startswith("File ")] == [
        '  File "<string>", line 5, in <module>'], done.stderr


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
    # torvelcore, installed on its own, is named where pip shows the package
    metadata = importlib.metadata.metadata("torvelgrad")
    assert metadata["Summary"].endswith("an add-on to torvelcore, which must be installed on its own")
    assert "## What torvelgrad needs from torvelcore" in metadata.get_payload()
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


# The set-up's build step with a stand-in pip that works until it is stopped
# (cancelled by SIGINT, as pip is) or fails at once.
FAKE_PYTHON = """#!{python}
import os, sys, time
if sys.argv[1:4] == ["-m", "pip", "install"]:
    open(os.environ["BUILD_STARTED"], "w").close()
    if os.environ["BUILD"] == "fails":
        sys.exit("error: the compiler failed")
    try:
        time.sleep(60)
    except KeyboardInterrupt:
        sys.exit("ERROR: Operation cancelled by user")
"""


@pytest.fixture
def set_up_with_a_slow_build(tmp_path):
    """A copy of the set-up scripts in a folder of their own, whose
    environment .venv is a stand-in python: the real ones stay untouched.
    Every Debian package counts as installed, and each requirement as met."""
    for script in ("setup.sh", "test.sh", "example.sh", "build_errors.awk"):
        (tmp_path / "scripts").mkdir(exist_ok=True)
        shutil.copy(os.path.join(ROOT, "scripts", script), tmp_path / "scripts")
    (tmp_path / ".venv" / "bin").mkdir(parents=True)
    (tmp_path / ".venv" / "pyvenv.cfg").write_text("include-system-site-packages = false\n")
    (tmp_path / "tools").mkdir()
    for name, text in {".venv/bin/python": FAKE_PYTHON.format(python=sys.executable),
                       "tools/dpkg-query": "#!/bin/sh\necho 'install ok installed'\n"}.items():
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
    return tmp_path


@pytest.mark.parametrize("script", ["setup.sh", "test.sh", "example.sh"])
@pytest.mark.parametrize("build", ["interrupted", "fails"])
def test_an_interrupted_build_says_so_and_ends_as_interrupted(set_up_with_a_slow_build, script, build):
    root = set_up_with_a_slow_build
    started = root / "build-started"
    env = dict(os.environ, PATH=f"{root / 'tools'}:{os.environ['PATH']}", TORCH_SOURCE="pypi", BUILD=build,
               BUILD_STARTED=str(started))
    # Ctrl-C reaches the whole foreground group; a suite started in the
    # background has SIGINT ignored, which the script must not inherit.
    process = subprocess.Popen(["bash", root / "scripts" / script], env=env, start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not started.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert started.exists(), "the build never started"
        if build == "interrupted":
            os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert out == ""
    last = err.strip().splitlines()[-1]
    if build == "interrupted":
        assert (process.returncode, last) == (-signal.SIGINT, "setup: the build was interrupted"), err
    else:
        assert process.returncode == 1
        assert last == f"setup: the build failed; the whole log is {root}/build/pip-install-pypi.log", err


# What apt-get prints on standard error while it installs: debconf's note on a
# system without apt-utils, then a warning, and on failure its error.
APT_GET = """#!/bin/sh
[ "$1" = update ] && exit 0
echo "Selecting previously unselected package g++."
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
echo "W: a warning that matters" >&2
[ "$APT" = fails ] && { echo "E: Unable to locate package ninja-build" >&2; exit 100; }
exit 0
"""


@pytest.mark.parametrize("apt", ["installs", "fails"])
def test_the_set_up_shows_apt_messages_but_the_debconf_note(set_up_with_a_slow_build, apt):
    root = set_up_with_a_slow_build
    for name, text in {"dpkg-query": "#!/bin/sh\nexit 1\n", "apt-get": APT_GET, "id": "#!/bin/sh\necho 0\n"}.items():
        (root / "tools" / name).write_text(text)
        (root / "tools" / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{root / 'tools'}:{os.environ['PATH']}", TORCH_SOURCE="pypi", APT=apt,
               BUILD="fails", BUILD_STARTED=str(root / "build-started"))
    done = subprocess.run(["bash", root / "scripts" / "setup.sh"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert lines[:2] == ["setup: installing Debian packages: g++ python3-dev python3-venv ninja-build",
                         "W: a warning that matters"]
    if apt == "fails":
        assert (done.returncode, lines[2:]) == (100, ["E: Unable to locate package ninja-build"])
    else:  # on to the build, which this stand-in pip fails
        assert done.returncode == 1 and lines[-1].startswith("setup: the build failed"), done.stderr
    assert not any("debconf" in line or "Selecting" in line for line in lines)
