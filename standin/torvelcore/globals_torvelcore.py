"""Global state of the stand-in: the configuration object `cfg`, the
training-state tracker `tvl_tracker` and the base value-name lists.

Importing this module imports only torch and torvelgrad.tg_defaults (which
itself imports nothing), so the configuration is usable before
torvelgrad.tg_dendrites is imported.
"""
import torch

from torvelgrad import tg_defaults


def _defaults():
    """Every setting with its starting value, in a fresh dictionary: the
    defaults of tg_defaults first, then the settings that only torvelcore
    defines."""
    values = {name: getattr(tg_defaults, name)
              for name in dir(tg_defaults) if not name.startswith("_")}
    values.update(
        verbose=False,
        extra_verbose=False,
        global_candidates=1,
        device=torch.device("cpu"),
        d_type=torch.float32,
        tvl_forward_function=torch.sigmoid,
        module_names_to_not_save=[],
        modules_to_track=[],
        module_ids_to_track=[],
        using_safe_tensors=True,
    )
    return values


SETTINGS = tuple(sorted(_defaults()))


class Config:
    """The settings: one attribute per setting, read through get_<name>() and
    changed through set_<name>(value)."""

    def __init__(self):
        for name, value in _defaults().items():
            setattr(self, name, value)

    def append_module_ids_to_track(self, ids):
        """Adds the given module ids to module_ids_to_track."""
        self.module_ids_to_track.extend(ids)


def _accessors(name):
    def getter(self):
        return getattr(self, name)

    def setter(self, value):
        setattr(self, name, value)

    getter.__name__, setter.__name__ = "get_" + name, "set_" + name
    return getter, setter


for _name in SETTINGS:
    _get, _set = _accessors(_name)
    setattr(Config, _get.__name__, _get)
    setattr(Config, _set.__name__, _set)
del _name, _get, _set

cfg = Config()


class TrainingTracker:
    """The training state; member_vars["mode"] is the run mode, "n" (neuron
    training) or "p" (dendrite training)."""

    def __init__(self):
        self.member_vars = {"mode": "n"}


tvl_tracker = TrainingTracker()

# Value names torvelcore's value trackers are built from; torvelgrad's
# extenders add its own names to them (see modules_torvelcore).
DENDRITE_TENSOR_VALUES = ["top_dendrite_candidate_averages"]
DENDRITE_SINGLE_VALUES = ["initialized"]
VALUE_TRACKER_ARRAYS = ["dendrite_outs"]
