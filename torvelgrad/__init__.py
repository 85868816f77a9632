"""torvelgrad: Cascade-Correlation candidate training, block compaction,
threaded rebuild and network tools for torvelcore.

The submodules are compiled extensions built against one torch release and
linked to its libraries; torch is imported first so that the loader finds
the torch symbols they use, and the torch in use is checked against the one
they were built with before any of them is loaded.
"""
import torch  # must precede the extension modules

__all__ = ["tg_defaults", "tg_dendrites", "tg_rebuild", "tg_compact", "tg_nettools"]


def _check_torch():
    try:
        from ._build_info import TORCH_VERSION
    except ImportError:  # a source tree that was never built: nothing to compare
        return
    if TORCH_VERSION != torch.__version__:
        raise ImportError(
            f"torvelgrad was built against torch {TORCH_VERSION}, but torch {torch.__version__} "
            f"is installed; its compiled modules only run with the torch they were built against. "
            f"Rebuild it from its source folder with: "
            f"pip install --no-build-isolation --force-reinstall --no-deps ."
        )


_check_torch()
del _check_torch
