"""torvelgrad: Cascade-Correlation candidate training, block compaction,
threaded rebuild and network tools for torvelcore.

The submodules are compiled extensions built against one torch release and
linked to its libraries; torch is imported first so that the loader finds
the torch symbols they use, and the torch in use is checked against the one
they were built with before any of them is loaded.
"""
import torch  # must precede the extension modules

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


def _in_place_build(source):
    import shlex
    import sys

    return f"{shlex.quote(sys.executable)} -m pip install --no-build-isolation --no-deps -e {shlex.quote(source)}"


def _rebuild_command():
    """The command that rebuilds this copy of the package. A copy in the
    source folder was built in place: only an in-place build replaces its
    compiled modules and record, and a regular install would leave them
    there, still shadowing it wherever the source folder is on the path."""
    source = _source_folder()
    if source is not None:
        return f"Rebuild it in place with: {_in_place_build(source)}"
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
    torvelgrad imported from a source folder that holds none (Python run in
    the repository root without -P puts the folder ahead of the installed
    package): instead of "No module named ..." or "cannot import name ...",
    an ImportError whose one line says what to run instead. It answers for
    nothing else, and only after every other finder has found nothing."""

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
    hint = (f"torvelgrad was imported from the source folder {package}, which holds no compiled modules. "
            f"Run Python with -P (python -P ...) or from another folder to use the installed torvelgrad, "
            f"or build it in place with: {_in_place_build(source)}")
    sys.meta_path.append(_UnbuiltSourceFinder(package, hint))


_check_torch()
_hint_for_an_unbuilt_source_folder()
del _check_torch, _rebuild_command, _hint_for_an_unbuilt_source_folder, _source_folder, _in_place_build
