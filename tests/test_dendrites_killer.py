"""Input gradient blocking: grad_killer, killer_recursive, preprocess_tg."""
import collections

import pytest
import torch

from torvelcore import globals_torvelcore as GTL
from torvelcore import modules_torvelcore as MTL  # noqa: F401
import torvelgrad.tg_dendrites as TG

CPU = torch.device("cpu")


def test_grad_killer_keeps_values_and_zeroes_gradient():
    x = torch.tensor([1.0, -2.0, 3.0], requires_grad=True)
    y = TG.grad_killer(x)
    assert torch.equal(y, x)
    (3 * y).sum().backward()
    assert torch.equal(x.grad, torch.zeros(3))


def test_grad_killer_multiplies_rather_than_replaces():
    x = torch.ones(3, requires_grad=True)
    y = TG.grad_killer(inp=x)
    y.backward(torch.tensor([1.0, float("nan"), float("inf")]))
    assert x.grad[0] == 0 and torch.isnan(x.grad[1]) and torch.isnan(x.grad[2])


def test_grad_killer_makes_a_new_class_at_every_call():
    x = torch.ones(2, requires_grad=True)
    a, b = TG.grad_killer(x), TG.grad_killer(x)
    assert type(a.grad_fn) is not type(b.grad_fn)
    assert type(a.grad_fn).__name__ == type(b.grad_fn).__name__ == "KillerBackward"


@pytest.mark.parametrize("empty", [[], (), {}])
def test_empty_containers_come_back_as_they_are(empty):
    value, device = TG.killer_recursive(empty, True)
    assert value is empty and device is None


def test_list_is_walked_in_place_and_device_survives_non_tensors():
    leaf = torch.ones(2, requires_grad=True)
    values = [leaf, 5]
    walked, device = TG.killer_recursive(values, True)
    assert walked is values and values[1] == 5 and device == CPU
    copy = values[0]
    assert copy is not leaf and torch.equal(copy, leaf) and not copy.requires_grad
    assert copy.grad_fn is None and copy.data_ptr() != leaf.data_ptr()
    copy.add_(1)  # the copy is storage of its own
    assert torch.equal(leaf, torch.ones(2))


def test_tuple_becomes_new_tuple_while_nested_dict_is_changed_in_place():
    inner = {"w": torch.zeros(1)}
    given = (torch.ones(1), inner, "text")
    walked, device = TG.killer_recursive(given, True)
    assert walked is not given and type(walked) is tuple and walked[1] is inner
    assert walked[2] == "text" and given[0] is not walked[0]
    assert device == CPU


def test_killing_off_returns_the_same_objects_and_reports_device():
    t = torch.ones(1)
    values = [t]
    walked, device = TG.killer_recursive(values, 0)
    assert walked is values and values[0] is t and device == CPU
    value, device = TG.killer_recursive(in_vals=t, killing=False)
    assert value is t and device == CPU


Point = collections.namedtuple("Point", "x")


class TensorSub(torch.Tensor):
    pass


@pytest.mark.parametrize("value", [
    torch.nn.Parameter(torch.ones(1)),
    torch.ones(1).as_subclass(TensorSub),
    Point(torch.ones(1)),
    collections.OrderedDict(a=torch.ones(1)),
    "text",
    object(),
])
def test_subclasses_and_other_values_pass_through(value):
    walked, device = TG.killer_recursive(value, True)
    assert walked is value and device is None
    if isinstance(value, Point):
        assert value.x.requires_grad is False and walked.x is value.x


def test_gradient_of_a_loss_on_the_killed_copy_stops_at_the_copy():
    leaf = torch.randn(4, 3, requires_grad=True)
    layer = torch.nn.Linear(3, 2)
    (killed,), _ = TG.killer_recursive((leaf,), True)
    layer(killed).sum().backward()
    assert leaf.grad is None
    assert layer.weight.grad is not None and layer.weight.grad.abs().sum() > 0


def test_device_is_the_last_tensor_met_depth_first():
    a, b = torch.ones(1), torch.ones(1, dtype=torch.float64)
    _, device = TG.killer_recursive([{"k": [a]}, 3, (b, None)], True)
    assert device == CPU
    _, device = TG.killer_recursive([1, "x", [None]], True)
    assert device is None


def test_preprocess_tg(monkeypatch):
    assert TG.preprocess_tg() == ((), {})
    t, k = torch.ones(2, requires_grad=True), torch.zeros(1, requires_grad=True)
    args2, kwargs2 = TG.preprocess_tg(t, key=k)
    assert type(args2) is tuple and len(args2) == 1 and list(kwargs2) == ["key"]
    assert args2[0] is not t and kwargs2["key"] is not k
    assert not args2[0].requires_grad and not kwargs2["key"].requires_grad
    monkeypatch.setattr(GTL.cfg, "get_dendrite_graph_mode", lambda: False)
    args2, kwargs2 = TG.preprocess_tg(t, key=k)
    assert args2[0] is t and kwargs2["key"] is k


def test_preprocess_tg_never_changes_the_callers_dict_but_walks_nested_lists():
    nested = [torch.ones(1, requires_grad=True)]
    original = nested[0]
    options = {"extra": nested}
    args2, kwargs2 = TG.preprocess_tg(**options)
    assert kwargs2 is not options and options["extra"] is nested
    assert nested[0] is not original  # nested containers are the caller's, walked in place


def test_preprocess_tg_reads_the_setting_once_per_walk(monkeypatch):
    calls = []

    def graph_mode():
        calls.append(1)
        return True

    monkeypatch.setattr(GTL.cfg, "get_dendrite_graph_mode", graph_mode)
    TG.preprocess_tg(torch.ones(1))
    assert len(calls) == 2
