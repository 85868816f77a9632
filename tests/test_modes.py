"""Mode switching and candidate set-up hooks of tg_dendrites.

The hooks read the configuration and MTL through the module's globals at
every call, so each test puts a small recording configuration in their
place; the trackers and modules are plain stand-ins with just the fields the
hooks touch."""
import math
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from torvelgrad import tg_dendrites as tgd

MESSAGE = "so calling all the things to add to layers\n"


class Cfg:
    """GTL.cfg: get_<name>() returns values[name] and records the read."""

    def __init__(self, **values):
        self.values = values
        self.reads = []

    def __getattr__(self, attr):
        if not attr.startswith("get_"):
            raise AttributeError(attr)
        name = attr[len("get_"):]

        def getter():
            self.reads.append(name)
            return self.values[name]

        return getter


@pytest.fixture
def cfg(monkeypatch):
    cfg = Cfg(learn_dendrites_live=False, doing_thing=0, verbose=False, global_candidates=1,
              default_random_tvl_to_candidates=False, device=torch.device("cpu"),
              d_type=torch.float32)
    monkeypatch.setattr(tgd, "GTL", SimpleNamespace(cfg=cfg))
    return cfg


@pytest.fixture
def reinit_names(monkeypatch):
    """MTL.DENDRITE_REINIT_VALUES, filled by the test."""
    names = []
    monkeypatch.setattr(tgd, "MTL", SimpleNamespace(DENDRITE_REINIT_VALUES=names))
    return names


class Neuron(nn.Module):
    def __init__(self, out_channels=4):
        super().__init__()
        self.main_module = nn.Linear(3, out_channels)
        self.out_channels = out_channels


# --- neuron module hooks ---------------------------------------------------

def test_neuron_hooks_change_nothing_without_live_learning(cfg):
    neuron = Neuron()
    before = dict(neuron.named_parameters())
    assert tgd.set_module_n_tg(neuron) is None
    assert tgd.set_module_p_tg(neuron_module=neuron) is None
    assert dict(neuron.named_parameters()) == before
    assert not hasattr(neuron, "candidate_to_top")
    assert cfg.reads == ["learn_dendrites_live"]  # no device or element type asked for


def test_set_module_p_tg_registers_one_fresh_zero_parameter_under_two_names(cfg):
    cfg.values.update(learn_dendrites_live=True, d_type=torch.float64)
    neuron = Neuron(out_channels=5)
    tgd.set_module_p_tg(neuron)
    first = neuron._parameters["candidate_to_top"]
    assert neuron._parameters["current_candidate_to_top"] is first
    assert isinstance(first, nn.Parameter) and first.requires_grad and first.is_leaf
    assert first.shape == (1, 5) and first.dtype == torch.float64 and first.device.type == "cpu"
    assert torch.equal(first, torch.zeros(1, 5, dtype=torch.float64))
    assert cfg.reads == ["learn_dendrites_live", "device", "d_type"]

    # A second switch replaces whatever the last dendrite phase learned.
    with torch.no_grad():
        first.fill_(3.0)
    tgd.set_module_p_tg(neuron)
    second = neuron.candidate_to_top
    assert second is not first and neuron.current_candidate_to_top is second
    assert torch.equal(second, torch.zeros(1, 5, dtype=torch.float64))
    assert sum(1 for _ in neuron.parameters()) == 3  # linear weight, bias, one shared parameter


def test_set_module_p_tg_propagates_an_unusable_device(cfg):
    cfg.values.update(learn_dendrites_live=True, device="no-such-device")
    neuron = Neuron()
    with pytest.raises(RuntimeError):
        tgd.set_module_p_tg(neuron)
    assert "candidate_to_top" not in neuron._parameters


def test_load_tagger_values_forwards_to_the_dendrite_module():
    calls = []
    dendrites = SimpleNamespace(load_tagger_values=lambda *a, **k: calls.append((a, k)) or "x")
    assert tgd.load_tagger_values(SimpleNamespace(dendrite_module=dendrites)) is None
    assert calls == [((), {})]


# --- candidate set-up ------------------------------------------------------

def test_create_extra_tensors_makes_new_containers_and_keeps_the_setting_as_given(cfg):
    marker = object()  # not a truth value: stored as the getter returned it
    cfg.values["default_random_tvl_to_candidates"] = marker
    dendrites = SimpleNamespace()
    tgd.create_extra_tensors(dendrites)
    old = (dendrites.current_recurrent_pass_tensors,
           dendrites.current_recurrent_pass_candidate_tensors, dendrites.normal_learning_taggers)
    old[0].append(1)
    old[2]["k"] = 1
    assert tgd.create_extra_tensors(dendrite_module=dendrites) is None
    new = (dendrites.current_recurrent_pass_tensors,
           dendrites.current_recurrent_pass_candidate_tensors, dendrites.normal_learning_taggers)
    assert new == ([], [], {}) and type(new[2]) is dict
    assert all(n is not o for n, o in zip(new, old)) and new[0] is not new[1]
    assert dendrites.random_tvl_to_candidates is marker


class Weight:
    """A weight whose `data` view is one fixed object, so the tag can be seen."""

    def __init__(self):
        self.data = SimpleNamespace()


def candidate_module(out_channels, random, weights):
    return SimpleNamespace(dendrites_to_candidates=weights, out_channels=out_channels,
                           random_tvl_to_candidates=random)


def test_init_candidates_tags_the_data_view_and_keeps_values_when_not_random():
    tagged, other = Weight(), Weight()
    assert tgd.init_candidates(candidate_module(4, False, [other, tagged]), 1) is None
    assert tagged.data.tvl_wrapped is True
    assert not hasattr(tagged, "tvl_wrapped") and not hasattr(other.data, "tvl_wrapped")

    weight = nn.Parameter(torch.arange(8.0).reshape(2, 4))
    tgd.init_candidates(candidate_module(4, 0, nn.ParameterList([weight])), j=0)
    assert torch.equal(weight, torch.arange(8.0).reshape(2, 4))


def test_init_candidates_redraws_the_weight_in_place_from_the_default_generator():
    weight = nn.Parameter(torch.zeros(400, 50))
    dendrites = candidate_module(50, True, nn.ParameterList([weight]))
    torch.manual_seed(7)
    tgd.init_candidates(dendrites, 0)
    torch.manual_seed(7)
    expected = torch.empty(400, 50).normal_(0, math.sqrt(2.0 / 50))
    assert dendrites.dendrites_to_candidates[0] is weight
    assert torch.equal(weight.detach(), expected)
    assert weight.grad_fn is None and weight.requires_grad  # redraw not recorded
    assert abs(weight.std().item() - 0.2) < 0.01
    assert torch.is_grad_enabled()  # the gradient mode is back as it was


@pytest.mark.parametrize("out_channels, random, error", [
    (0, True, ZeroDivisionError),
    (-3, True, ValueError),
    (4, None, AttributeError),  # create_extra_tensors never ran
])
def test_init_candidates_errors_come_after_the_tag(out_channels, random, error):
    weight = Weight()
    dendrites = candidate_module(out_channels, random, [weight])
    if random is None:
        del dendrites.random_tvl_to_candidates
    with pytest.raises(error):
        tgd.init_candidates(dendrites, 0)
    assert weight.data.tvl_wrapped is True
    assert torch.is_grad_enabled()


# --- dendrite module mode ----------------------------------------------------

def trackers(count):
    return [SimpleNamespace(locked=torch.zeros(2)) for _ in range(count)]


def test_set_tg_mode_p_does_nothing(cfg, capsys):
    cfg.values["verbose"] = True
    assert tgd.set_tg_mode(SimpleNamespace(), "p") is None  # no dendrite_values needed
    assert capsys.readouterr().out == "" and cfg.reads == []


@pytest.mark.parametrize("verbose, candidates, locked", [
    (True, 0, [0, 0, 0]),
    (False, 2, [1, 1, 0]),
    (True, 3, [1, 1, 1]),
])
def test_set_tg_mode_n_locks_every_candidate_slot(cfg, capsys, verbose, candidates, locked):
    cfg.values.update(verbose=verbose, global_candidates=candidates)
    dendrites = SimpleNamespace(dendrite_values=trackers(3))
    tgd.set_tg_mode(dendrites, mode="n")
    assert capsys.readouterr().out == (MESSAGE if verbose else "")
    assert [t.locked.tolist() for t in dendrites.dendrite_values] == [[v, 0] for v in locked]
    assert cfg.reads.count("global_candidates") == 1


def test_set_tg_mode_with_too_few_trackers_raises_after_locking_the_earlier_ones(cfg):
    cfg.values["global_candidates"] = 3
    dendrites = SimpleNamespace(dendrite_values=trackers(2))
    with pytest.raises(IndexError):
        tgd.set_tg_mode(dendrites, "n")
    assert [t.locked[0].item() for t in dendrites.dendrite_values] == [1, 1]


def test_set_tg_mode_rejects_a_candidate_count_range_would_reject(cfg):
    cfg.values["global_candidates"] = 1.0
    with pytest.raises(TypeError):
        tgd.set_tg_mode(SimpleNamespace(dendrite_values=trackers(1)), "n")


# --- reset for dendrite training --------------------------------------------

def tracker(**fields):
    base = dict(
        normal_pass_average_d=torch.tensor([1.0, 2.0, 3.0]),
        parents_average_d_vector=torch.zeros(3),
        normal_pass_max_mean_act=torch.tensor([7.0]),
        parent_max_mean_act=torch.tensor([0.0]),
    )
    base.update(fields)
    return SimpleNamespace(**base)


@pytest.mark.parametrize("live", [False, True])
def test_reinitialize_multiplies_by_zero_into_new_objects(cfg, reinit_names, live):
    cfg.values["learn_dendrites_live"] = live
    stats = torch.tensor([2.0, float("nan"), float("inf"), -float("inf")])
    queue = [torch.ones(1)]
    values = tracker(best_score=stats, queue=queue, count=5, scale=float("inf"))
    average = values.normal_pass_average_d
    reinit_names += ["best_score", "queue", "count", "scale", "normal_pass_average_d"]

    assert tgd.reinitialize_for_tg(values) is None

    assert values.best_score is not stats and torch.equal(stats[:1], torch.tensor([2.0]))
    assert values.best_score[0].item() == 0 and torch.isnan(values.best_score[1:]).all()
    assert values.queue == [] and values.queue is not queue and len(queue) == 1
    assert values.count == 0 and math.isnan(values.scale)
    # normal_pass_average_d is reset only with live learning, before it is handed over.
    if live:
        assert average.tolist() == [1, 2, 3] and values.normal_pass_average_d is not average
        assert values.parents_average_d_vector.tolist() == [0, 0, 0]
    else:
        assert values.normal_pass_average_d is average
        assert values.parents_average_d_vector.tolist() == [1, 2, 3]


def test_reinitialize_hands_the_average_over_in_place_without_history(cfg, reinit_names):
    average = torch.tensor([1.0, -2.0], requires_grad=True)
    target = torch.zeros(2)
    values = tracker(normal_pass_average_d=average, parents_average_d_vector=target,
                     parent_max_mean_act=torch.tensor([5.0], requires_grad=True))
    tgd.reinitialize_for_tg(values)
    assert values.parents_average_d_vector is target
    assert target.tolist() == [1, -2] and not target.requires_grad and target.grad_fn is None
    target.add_(1)
    assert average.tolist() == [1, -2]  # a copy, not a view
    # doing_thing 0: the maximum mean activation is left alone.
    assert values.parent_max_mean_act.tolist() == [5] and values.parent_max_mean_act.requires_grad


def test_reinitialize_with_doing_thing_copies_the_maximum_mean_activation(cfg, reinit_names):
    cfg.values["doing_thing"] = 2
    values = tracker()
    target = values.parent_max_mean_act
    tgd.reinitialize_for_tg(values)
    assert values.parent_max_mean_act is target and target.tolist() == [7]
    assert not target.requires_grad


def test_reinitialize_fills_a_reset_target_anew(cfg, reinit_names):
    old = torch.full((3,), 9.0)
    values = tracker(parents_average_d_vector=old)
    reinit_names.append("parents_average_d_vector")
    tgd.reinitialize_for_tg(values)
    assert values.parents_average_d_vector is not old and old.tolist() == [9, 9, 9]
    assert values.parents_average_d_vector.tolist() == [1, 2, 3]


def test_reinitialize_reads_the_skip_list_from_the_module_at_each_call(cfg, reinit_names,
                                                                       monkeypatch):
    values = tracker(best_score=torch.ones(3), normal_pass_max_mean_act=torch.tensor([4.0]))
    reinit_names += ["best_score", "normal_pass_max_mean_act"]
    monkeypatch.setattr(tgd, "NON_LIVE_SKIP_VALUES", ["best_score"])
    tgd.reinitialize_for_tg(values)
    assert values.best_score.tolist() == [1, 1, 1]
    assert values.normal_pass_max_mean_act.tolist() == [0]
    assert cfg.reads.count("learn_dendrites_live") == 1  # asked only for the skipped name


@pytest.mark.parametrize("fields, names, error", [
    (dict(best_score=torch.ones(3)), ["best_score", "missing"], AttributeError),
    (dict(best_score=torch.ones(3), normal_pass_average_d=torch.ones(4)), ["best_score"],
     RuntimeError),  # four values cannot be copied into three
])
def test_reinitialize_errors_keep_the_earlier_resets(cfg, reinit_names, fields, names, error):
    values = tracker(**fields)
    reinit_names += names
    with pytest.raises(error):
        tgd.reinitialize_for_tg(values)
    assert values.best_score.tolist() == [0, 0, 0]


# --- through the stand-in's switches ----------------------------------------

def test_the_stand_ins_mode_switches_go_through_the_hooks(monkeypatch):
    import torvelcore.globals_torvelcore as GTL
    import torvelcore.utils_torvelcore as UTL

    for name, value in dict(learn_dendrites_live=True, default_random_tvl_to_candidates=True,
                            global_candidates=2).items():
        monkeypatch.setattr(GTL.cfg, name, value)
    monkeypatch.setitem(GTL.tvl_tracker.member_vars, "mode", "n")
    nm = UTL.wrap_network(nn.Linear(3, 8))
    dm = nm.dendrite_module
    UTL.switch_to_dendrite_mode(nm)
    UTL.switch_to_neuron_mode(nm)  # installs slot 0; the fresh trackers are locked
    assert [t.locked.tolist() for t in dm.dendrite_values] == [[1.0], [1.0]]

    for t in dm.dendrite_values:
        t.best_score.fill_(5.0)
        t.parents_average_d_vector.fill_(9.0)
    parents = [t.parents_average_d_vector for t in dm.dendrite_values]
    torch.manual_seed(3)
    UTL.switch_to_dendrite_mode(nm)
    torch.manual_seed(3)
    expected = [torch.empty(1, 8).normal_(0, math.sqrt(2.0 / 8)) for _ in range(2)]
    assert all(torch.equal(w.detach(), e) for w, e in zip(dm.dendrites_to_candidates, expected))
    assert nm.current_candidate_to_top is nm.candidate_to_top
    assert torch.equal(nm.candidate_to_top, torch.zeros(1, 8))
    assert (dm.current_recurrent_pass_tensors, dm.normal_learning_taggers) == ([], {})
    for t, target in zip(dm.dendrite_values, parents):
        assert not t.best_score.any()
        # Live learning resets normal_pass_average_d before it is handed over.
        assert t.parents_average_d_vector is target and not target.any()
