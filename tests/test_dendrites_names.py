"""Value-name extenders, the import-time name lists, parameter roles and the
shape helper of tg_dendrites."""
import os
import subprocess
import sys
import textwrap

import pytest
import torch

from torvelcore import globals_torvelcore as GTL
from torvelcore import modules_torvelcore as MTL  # noqa: F401  (loads torvelcore first)
import torvelgrad.tg_dendrites as TG

from conftest import ROOT, STANDIN

TENSOR_NAMES = [
    "prev_dendrite_candidate_correlation", "covariance_for_parallel", "best_score",
    "previous_best_score", "prev_dendrite_candidate_average", "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling", "indexes_of_best", "nodes_best_improved_this_epoch",
    "parents_average_d_vector", "normal_pass_average_d",
]
SINGLE_NAMES = ["breaking", "locked", "best_score_improved_this_time_step",
                "best_score_improved_this_epoch", "running_scalar"]


@pytest.mark.parametrize("extender, keyword, names", [
    (TG.update_dendrite_tensor_values, "DENDRITE_TENSOR_VALUES", TENSOR_NAMES),
    (TG.update_dendrite_single_values, "DENDRITE_SINGLE_VALUES", SINGLE_NAMES),
    (TG.update_value_tracker_arrays, "VALUE_TRACKER_ARRAYS", ["current_parent_d"]),
])
def test_extenders_return_new_lists(extender, keyword, names):
    assert extender([]) == names
    assert extender(**{keyword: []}) == names
    given = ["dendrite_outs"]
    result = extender(given)
    assert result == ["dendrite_outs"] + names and given == ["dendrite_outs"]
    assert result is not given
    assert extender(result) == ["dendrite_outs"] + names + names  # appended again
    with pytest.raises(TypeError):
        extender(("a",))


def run_fresh(code):
    """Runs code in a new interpreter with the stand-in importable."""
    env = dict(os.environ, PYTHONPATH=STANDIN)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd="/",
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_import_time_lists_follow_doing_thing_at_import():
    out = run_fresh("""
        from torvelcore import globals_torvelcore as GTL
        GTL.cfg.set_doing_thing(1)
        before = list(GTL.DENDRITE_SINGLE_VALUES)
        import torvelgrad.tg_dendrites as TG
        assert TG.NON_LIVE_SKIP_VALUES == ["normal_pass_average_d", "normal_pass_max_mean_act"]
        assert TG.DENDRITE_SINGLE_VALUES == before + ["normal_pass_max_mean_act", "parent_max_mean_act"]
        assert GTL.DENDRITE_SINGLE_VALUES == before
        GTL.cfg.set_doing_thing(0)   # later changes do not touch the lists
        assert len(TG.NON_LIVE_SKIP_VALUES) == 2 and hasattr(TG, "DENDRITE_SINGLE_VALUES")
        print("ok")
    """)
    assert out.strip() == "ok"


def test_import_time_lists_with_doing_thing_off():
    # this process imported with the default 0
    assert TG.NON_LIVE_SKIP_VALUES == ["normal_pass_average_d"]
    assert not hasattr(TG, "DENDRITE_SINGLE_VALUES")


def test_import_order_does_not_matter():
    out = run_fresh("""
        import torvelgrad.tg_dendrites as TG
        from torvelcore import modules_torvelcore as MTL
        assert TG.MTL is MTL and "current_parent_d" in MTL.VALUE_TRACKER_ARRAYS
        print("ok")
    """)
    assert out.strip() == "ok"


class Tracker:
    def __init__(self, index):
        self.this_node_index = index


@pytest.mark.parametrize("shape, index, expected", [
    ((8, 16, 5, 5), 1, ([0, 2, 3], [1, -1, 1, 1], 200)),
    ((32, 10), 1, ([0], [1, -1], 32)),
    ((10,), 0, ([], [-1], 1)),
    ((), 0, ([], [], 1)),
    ((2, 3, 4, 5), -1, ([0, 1, 2, 3], [1, 1, 1, 1], 120)),
    ((2, 3, 4, 5), 4, ([0, 1, 2, 3], [1, 1, 1, 1], 120)),
    ((8, 16, 5, 5), torch.tensor([1]), ([0, 2, 3], [1, -1, 1, 1], 200)),
    ((0, 4), 1, ([0], [1, -1], 0)),
])
def test_shape_triple(shape, index, expected):
    result = TG.get_tuples_and_mult(torch.zeros(shape), Tracker(index))
    assert result == expected
    assert type(result[0]) is list and type(result[1]) is list and type(result[2]) is int


def test_shape_triple_errors():
    with pytest.raises(AttributeError):
        TG.get_tuples_and_mult(torch.zeros(2, 3), object())
    with pytest.raises(AttributeError):
        TG.get_tuples_and_mult([1, 2], Tracker(0))
    with pytest.raises(RuntimeError):  # truth value of a several-element tensor
        TG.get_tuples_and_mult(torch.zeros(2, 3), Tracker(torch.tensor([0, 1])))


def test_roles_tag_every_parameter_and_overwrite():
    model = torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.Sequential(torch.nn.Conv2d(1, 1, 1)))
    TG.set_neuron_parameters(model)
    assert {p.parameter_type for p in model.parameters()} == {"neuron"}
    TG.set_candidate_parameters(module=model)
    assert [p.parameter_type for p in model.parameters()] == ["candidate"] * 4
    for setter, role in [(TG.set_dendrite_parameters, "dendrite"),
                         (TG.set_ignored_parameters, "ignored")]:
        assert setter(model) is None
        assert {p.parameter_type for p in model.parameters()} == {role}
    TG.set_parameters(model[0], "custom")
    assert model[0].weight.parameter_type == "custom" and model[1][0].weight.parameter_type == "ignored"
    with pytest.raises(AttributeError):
        TG.set_neuron_parameters(object())
