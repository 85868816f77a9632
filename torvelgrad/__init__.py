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


def _rebuild_command():
    """The command that rebuilds this copy of the package. A copy in the
    source folder (an editable install, or the source folder itself on the
    path; an installed copy holds no C++ sources) was built in place: only an
    in-place build replaces its compiled modules and record, and a regular
    install would leave them there, still shadowing it wherever the source
    folder is on the path."""
    import os
    import shlex
    import sys

    package = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(package)
    if os.path.isdir(os.path.join(package, "csrc")) and os.path.isfile(os.path.join(source, "setup.py")):
        return (f"Rebuild it in place with: "
                f"{shlex.quote(sys.executable)} -m pip install --no-build-isolation --no-deps "
                f"-e {shlex.quote(source)}")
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


_check_torch()
del _check_torch, _rebuild_command
