"""torvelgrad: Cascade-Correlation candidate training, block compaction,
threaded rebuild and network tools for torvelcore.

The submodules are compiled extensions built against one torch release and
linked to its libraries; torch is imported before any of them so that the
loader finds the torch symbols they use, and the torch in use is checked
against the one they were built with before any of them is loaded.
"""
__version__ = "0.1.0"  # the one place the version is set; setup.py reads it
__all__ = ["tg_defaults", "tg_dendrites", "tg_rebuild", "tg_compact", "tg_nettools"]


def _source_folder():
    """The source folder this copy of the package lies in (an editable
    install, or the source folder itself on the path), or None for an
    installed copy, which holds no C++ sources."""
    import os

    package = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(package)
    if os.path.isdir(os.path.join(package, "csrc")) and os.path.isfile(os.path.join(source, "setup.py")):
        return source
    return None


def _pip_installs_here():
    """Whether `python -m pip install` runs in this Python: it has pip, and it
    is a virtual environment or a Python that its system's package manager
    does not claim (an EXTERNALLY-MANAGED file beside the standard library,
    as Debian's python3 has, makes pip refuse)."""
    import importlib.util
    import os
    import sys
    import sysconfig

    if importlib.util.find_spec("pip") is None:
        return False
    return sys.prefix != sys.base_prefix or not os.path.isfile(
        os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))


def _shadows_an_installed_copy(source):
    """Whether Python runs with the source folder ahead of a torvelgrad
    installed further down the path, as it does in the source folder without
    -P; with -P, or from another folder, it would import that one."""
    import importlib.machinery
    import os
    import sys

    if sys.flags.safe_path:
        return False
    source = os.path.realpath(source)
    elsewhere = [entry for entry in sys.path if os.path.realpath(entry or os.getcwd()) != source]
    return importlib.machinery.PathFinder.find_spec(__name__, elsewhere) is not None


def _set_up_commands(source):
    """The source folder's two set-up commands, which install whatever is
    missing into an environment of their own, as a hint; None without them."""
    import os
    import shlex

    if not os.path.isfile(os.path.join(source, "scripts", "test.sh")):
        return None
    return (f"run `bash scripts/test.sh` (the tests) or `bash scripts/example.sh` (the example) in "
            f"{shlex.quote(source)}, which install what is missing, build torvelgrad into .venv and run with it")


def _what_to_run(source, with_torch=True):
    """What to run for a torvelgrad that this Python cannot use from its
    source folder, as the end of a one-line error: the set-up commands first,
    which install whatever is missing into an environment of their own, then
    what works in this Python alone. No command that this Python refuses: an
    in-place build only where pip installs and torch is there to build with."""
    import os
    import shlex
    import sys

    ways = list(filter(None, [_set_up_commands(source)]))
    if with_torch and _shadows_an_installed_copy(source):
        ways.append("run Python with -P (python -P ...) or from another folder to use the torvelgrad installed in it")
    if with_torch and _pip_installs_here():
        ways.append(f"build it in place for this Python with: {shlex.quote(sys.executable)} -m pip install "
                    f"--no-build-isolation --no-deps -e {shlex.quote(source)}")
    if not ways:
        ways.append(f"build it as {os.path.join(source, 'README.md')} says")
    return "; or ".join(ways)


try:
    import torch  # must precede the extension modules
except ModuleNotFoundError as error:
    if error.name != "torch" or _source_folder() is None:
        raise
    raise ModuleNotFoundError(f"No module named 'torch', which torvelgrad needs: "
                              f"{_what_to_run(_source_folder(), with_torch=False)}", name="torch") from None


def _torvelcore_missing():
    """The error of a compiled module whose import of torvelcore finds no such
    package (its init raises it in place of Python's own): one line that says
    what torvelcore is to torvelgrad and what to do. A ModuleNotFoundError
    naming torvelcore, as Python's own, so that callers catching that still
    work. tg_defaults imports nothing and needs no torvelcore."""
    import os
    import shlex

    needs = ("No module named 'torvelcore', which torvelgrad needs: torvelgrad is an add-on to torvelcore, "
             "a separate package that this Python does not have; install torvelcore")
    source = _source_folder()
    if source is None or not os.path.isdir(os.path.join(source, "standin")):
        return ModuleNotFoundError(
            f"{needs} (the stand-in in torvelgrad's source repository, its folder standin/ on PYTHONPATH, "
            f"serves only that repository's tests and example)", name="torvelcore")
    ways = [f"put {shlex.quote(os.path.join(source, 'standin'))} on PYTHONPATH", _set_up_commands(source)]
    return ModuleNotFoundError(
        f"{needs}, or, for the tests and the example of this repository, use its stand-in: "
        f"{'; or '.join(filter(None, ways))}", name="torvelcore")


def _rebuild_command():
    """What to run for this copy of the package under another torch. A copy
    in the source folder was built in place: besides the set-up commands,
    only an in-place build replaces its compiled modules and record, and a
    regular install would leave them there, still shadowing it wherever the
    source folder is on the path."""
    source = _source_folder()
    if source is not None:
        return f"To set it up for this torch, {_what_to_run(source)}"
    return ("Rebuild it from its source folder with: "
            "python -m pip install --no-build-isolation --force-reinstall --no-deps .")


def _check_torch():
    try:
        from ._build_info import TORCH_VERSION
    except ImportError:  # a source tree that was never built: nothing to compare
        return
    if TORCH_VERSION != torch.__version__:
        raise ImportError(
            f"torvelgrad was built against torch {TORCH_VERSION}, but torch {torch.__version__} "
            f"is installed; its compiled modules only run with the torch they were built against. "
            f"{_rebuild_command()}"
        )


class _UnbuiltSourceFinder:
    """The import system's last resort for the compiled modules of a
    torvelgrad imported from a source folder that holds none for this Python
    (a fresh clone; Python run in the repository root without -P puts the
    folder ahead of the installed package): instead of "No module named ..."
    or "cannot import name ...", an ImportError whose one line says what to
    run instead. It answers for nothing else, and only after every other
    finder has found nothing."""

    def __init__(self, package, hint):
        self.package = package
        self.hint = hint

    def find_spec(self, fullname, path=None, target=None):
        parent, _, name = fullname.rpartition(".")
        if parent != __name__ or name not in __all__ or path is None or self.package not in path:
            return None
        raise ImportError(f"No module named {fullname!r}: {self.hint}", name=fullname)


def _hint_for_an_unbuilt_source_folder():
    import importlib.machinery
    import os
    import sys

    source = _source_folder()
    package = os.path.dirname(os.path.abspath(__file__))
    if source is None or any(f.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)) for f in os.listdir(package)):
        return
    if any(getattr(f, "package", None) == package and type(f).__name__ == _UnbuiltSourceFinder.__name__
           for f in sys.meta_path):
        return  # a second import of the package
    hint = (f"torvelgrad was imported from the source folder {package}, which holds no compiled modules for "
            f"this Python: {_what_to_run(source)}")
    sys.meta_path.append(_UnbuiltSourceFinder(package, hint))


_check_torch()
_hint_for_an_unbuilt_source_folder()
# What _torvelcore_missing uses stays: it runs when a compiled module is imported.
del _check_torch, _rebuild_command, _hint_for_an_unbuilt_source_folder, _what_to_run
del _pip_installs_here, _shadows_an_installed_copy
