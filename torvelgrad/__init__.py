"""torvelgrad: Cascade-Correlation candidate training, block compaction,
threaded rebuild and network tools for torvelcore.

The submodules are compiled extensions; torch is imported first so that the
loader finds the torch symbols they link against.
"""
import torch  # noqa: F401  (must precede the extension modules)

__all__ = ["tg_defaults", "tg_dendrites", "tg_rebuild", "tg_compact", "tg_nettools"]
