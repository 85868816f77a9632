"""Small host objects for the training-step tests: a configuration with
settable values, value trackers, and a dendrite module whose candidates are
plain torch modules, plus one full step cycle driven like torvelcore drives it."""
import copy
import os
import sys
from types import SimpleNamespace

import torch
from torch import nn

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
if BENCH not in sys.path:
    sys.path.insert(0, BENCH)

import plain_step  # noqa: E402  (the plain-Python form of the step)


class Cfg:
    """get_<name>() for every setting; change a value with cfg.values[name] = v."""

    def __init__(self, **overrides):
        from torvelgrad import tg_defaults

        self.values = {k: getattr(tg_defaults, k) for k in dir(tg_defaults) if not k.startswith("_")}
        self.values.update(verbose=False, extra_verbose=False, global_candidates=1,
                           tvl_forward_function=torch.sigmoid)
        self.values.update(overrides)

    def __getattr__(self, name):
        if name.startswith("get_") and name[4:] in self.values:
            return lambda: self.values[name[4:]]
        raise AttributeError(name)


def fake_gtl(**overrides):
    return SimpleNamespace(cfg=Cfg(**overrides), tvl_tracker=SimpleNamespace(member_vars={"mode": "p"}))


PER_NEURON = ("prev_dendrite_candidate_correlation", "best_score", "previous_best_score",
              "prev_dendrite_candidate_average", "main_grad_average_for_scaling",
              "candidate_grad_average_for_scaling", "parents_average_d_vector", "normal_pass_average_d")


def make_tracker(neurons, node_index=1, name="layer", dtype=torch.float32, slots=1):
    t = SimpleNamespace(this_node_index=node_index, layer_name=name)
    for field in PER_NEURON:
        setattr(t, field, torch.zeros(neurons, dtype=dtype))
    t.indexes_of_best = torch.zeros(neurons, dtype=torch.long)
    t.nodes_best_improved_this_epoch = torch.zeros(neurons, dtype=torch.long)
    t.initialized = torch.zeros(1, dtype=torch.long)
    for flag in ("best_score_improved_this_epoch", "best_score_improved_this_time_step"):
        setattr(t, flag, torch.zeros(1, dtype=torch.long))
    t.running_scalar = torch.zeros(1)
    t.dendrite_outs = [[] for _ in range(slots)]
    t.current_parent_d = [[] for _ in range(slots)]
    return t


def make_module(kind="linear", slots=1, dendrites=0, seed=0, name="layer", shape=None):
    """A dendrite module with `slots` candidates, `dendrites` installed dendrite
    weights, and a matching input, main layer and view_tuple. `shape` is
    (batch, in, out) for "linear", (batch, in, out, side) for "conv"."""
    torch.manual_seed(seed)
    if kind == "linear":
        batch, n_in, neurons = shape or (8, 16, 16)
        make = lambda: nn.Linear(n_in, neurons)  # noqa: E731
        x = torch.randn(batch, n_in)
        view_tuple = [1, -1]
    else:
        batch, n_in, neurons, side = shape or (2, 8, 32, 16)
        make = lambda: nn.Conv2d(n_in, neurons, 3, padding=1)  # noqa: E731
        x = torch.randn(batch, n_in, side, side)
        view_tuple = [1, -1, 1, 1]
    dm = SimpleNamespace(
        mode="p", training=True, name=name, candidate_processors=[],
        candidate_module=[make() for _ in range(slots)],
        dendrites_to_candidates=[nn.Parameter(torch.randn(dendrites, neurons) * 0.1) for _ in range(slots)],
        num_dendrites=dendrites,
        dendrite_values=[make_tracker(neurons, name=name) for _ in range(slots)])
    main = make()
    dendrite_layers = [make() for _ in range(dendrites)]
    return SimpleNamespace(dm=dm, main=main, dendrite_layers=dendrite_layers, x=x, view_tuple=view_tuple)


def full_cycle(impl, case, x=None, target=None, error_of=lambda g: g):
    """forward (main layer + candidates), the user's backward with the hook,
    the gradient step and the zeroing: one step of one neuron module. The hook
    is handed error_of(gradient)."""
    x = case.x if x is None else x
    dendrite_outs = [layer(x) for layer in case.dendrite_layers]
    out = case.main(x)
    impl.forward_candidates(case.dm, case.view_tuple, dendrite_outs, x)
    out.register_hook(lambda g: impl.filter_backward_tg(error_of(g), case.dm.dendrite_values))
    target = torch.zeros_like(out) if target is None else target
    ((out - target) ** 2).mean().backward()
    impl.apply_tg_grads(case.dm)
    impl.apply_tg_zero(case.dm)


def clone_case(case):
    return copy.deepcopy(case)


def tracker_state(t):
    return {k: v.clone() for k, v in vars(t).items() if isinstance(v, torch.Tensor)}


def unaligned(t):
    """A copy of `t` whose data starts one byte past an element boundary (a
    tensor made on a buffer at an odd offset, as torch.frombuffer makes)."""
    t = t.detach()
    buf = bytearray(t.numel() * t.element_size() + 1)
    u = torch.frombuffer(buf, dtype=t.dtype, offset=1, count=t.numel()).view(t.shape)
    u.copy_(t)
    assert u.data_ptr() % t.element_size() != 0
    return u
