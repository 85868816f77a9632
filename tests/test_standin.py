"""The torvelcore stand-in: configuration, wrapped forward pass with installed
dendrites, the mode switches driving a real candidate-training loop, and the
deep copy of networks whose queues hold autograd graphs."""
import copy
import os
import subprocess
import sys

import pytest
import torch
import torch.nn as nn

import torvelcore.globals_torvelcore as GTL
from torvelgrad import tg_defaults

TRAINING_FUNCTIONS = ("forward_candidates", "filter_backward_tg", "apply_tg_grads", "apply_tg_zero",
                      "set_module_p_tg", "set_module_n_tg", "create_extra_tensors", "init_candidates",
                      "reinitialize_for_tg", "set_tg_mode", "load_tagger_values")


@pytest.fixture(autouse=True)
def fresh_settings():
    """Each test starts from the default settings and run mode "n"."""
    saved = dict(vars(GTL.cfg))
    GTL.cfg.__init__()
    GTL.tvl_tracker.member_vars["mode"] = "n"
    yield
    vars(GTL.cfg).clear()
    vars(GTL.cfg).update(saved)
    GTL.tvl_tracker.member_vars["mode"] = "n"


@pytest.fixture
def tl():
    """(MTL, UTL, TG): needs the compiled tg_dendrites, which the stand-in imports."""
    TG = pytest.importorskip("torvelgrad.tg_dendrites")
    import torvelcore.modules_torvelcore as MTL
    import torvelcore.utils_torvelcore as UTL
    return MTL, UTL, TG


@pytest.fixture
def training(tl):
    missing = [name for name in TRAINING_FUNCTIONS if not hasattr(tl[2], name)]
    if missing:
        pytest.skip("tg_dendrites has no candidate training yet: " + ", ".join(missing))
    return tl


# --- configuration --------------------------------------------------------------------------------

def test_config_takes_the_defaults_and_has_an_accessor_pair_per_setting():
    defaults = {n: getattr(tg_defaults, n) for n in dir(tg_defaults) if not n.startswith("_")}
    assert len(defaults) == 38
    for name, value in defaults.items():
        got = getattr(GTL.cfg, "get_" + name)()
        assert got == value and type(got) is type(value), name
    extras = {"verbose": False, "extra_verbose": False, "global_candidates": 1,
              "device": torch.device("cpu"), "d_type": torch.float32,
              "tvl_forward_function": torch.sigmoid, "module_names_to_not_save": [],
              "modules_to_track": [], "using_safe_tensors": True}
    for name, value in extras.items():
        assert getattr(GTL.cfg, "get_" + name)() == value, name
    GTL.cfg.set_initial_correlation_batches(7)
    assert GTL.cfg.get_initial_correlation_batches() == 7 == GTL.cfg.initial_correlation_batches
    GTL.cfg.append_module_ids_to_track([".a", ".b"])
    GTL.cfg.append_module_ids_to_track([".c"])
    assert GTL.cfg.get_module_ids_to_track() == [".a", ".b", ".c"]
    # Every configuration object has lists of its own.
    assert GTL.Config().get_module_ids_to_track() == []
    assert GTL.tvl_tracker.member_vars == {"mode": "n"}
    assert "initialized" in GTL.DENDRITE_SINGLE_VALUES
    assert GTL.VALUE_TRACKER_ARRAYS == ["dendrite_outs"]


# --- trackers and wrapping ------------------------------------------------------------------------

def test_fresh_tracker_holds_zeros_of_the_declared_kinds(tl):
    MTL, UTL, TG = tl
    GTL.cfg.set_global_candidates(2)
    net = UTL.wrap_network(nn.Sequential(nn.Conv2d(3, 5, 3)))
    dm = net[0].dendrite_module
    assert len(dm.dendrite_values) == len(dm.candidate_module) == len(dm.dendrites_to_candidates) == 2
    tracker = dm.dendrite_values[1]
    for name in MTL.DENDRITE_TENSOR_VALUES:
        t = getattr(tracker, name)
        assert t.shape == (5,) and t.dtype == torch.float32 and not t.any(), name
    for name in MTL.DENDRITE_SINGLE_VALUES:
        t = getattr(tracker, name)
        assert t.shape == (1,) and not t.any(), name
        assert t.dtype == (torch.int64 if name == "initialized" else torch.float32), name
    assert set(MTL.VALUE_TRACKER_ARRAYS) >= {"dendrite_outs", "current_parent_d"}
    for name in MTL.VALUE_TRACKER_ARRAYS:
        assert getattr(tracker, name) == [[] for _ in range(max(1, torch.cuda.device_count()))]
    assert not hasattr(tracker, "device")
    assert tracker.layer_name == "0" and int(tracker.this_node_index) == 1
    assert tracker.this_input_dimensions == [-1, 0, -1, -1]
    assert net[0].view_tuple == [1, -1, 1, 1]
    assert TG.get_tuples_and_mult(torch.zeros(2, 5, 4, 4), tracker)[1] == net[0].view_tuple


def test_wrap_network_names_layers_by_path_and_tags_them(tl):
    MTL, UTL, _ = tl
    model = nn.Sequential(nn.Linear(4, 6), nn.Sequential(nn.ReLU(), nn.Conv2d(6, 2, 1)))
    model.head = nn.Linear(6, 2)
    net = UTL.wrap_network(model)
    assert net is model and isinstance(net.tracker_string, str)
    assert [nm.name for nm in UTL.neuron_modules(net)] == ["0", "1.1", "head"]
    assert [nm.view_tuple for nm in UTL.neuron_modules(net)] == [[1, -1], [1, -1, 1, 1], [1, -1]]
    assert all(getattr(p, "wrapped", False) for p in net.parameters())
    assert UTL.wrap_network(net) is net and len(UTL.neuron_modules(net)) == 3  # wraps once
    roles = {p.parameter_type for p in net[0].main_module.parameters()}
    assert roles == {"neuron"}
    assert {p.parameter_type for p in net[0].dendrite_module.candidate_module.parameters()} == {"candidate"}
    # In neuron training only the wrapped layers (and untagged parameters) train.
    net.extra = nn.Parameter(torch.zeros(1))
    trainable = UTL.trainable_parameters(net)
    assert {id(p) for p in trainable} == (
        {id(p) for nm in UTL.neuron_modules(net) for p in nm.main_module.parameters()} | {id(net.extra)})
    lone = UTL.wrap_network(nn.Linear(2, 3))
    assert isinstance(lone, MTL.TVLNeuronModule) and lone.name == ""


def test_trackers_carry_the_extra_single_values_when_doing_thing_is_set_at_import(tl):
    """tg_dendrites reads doing_thing once at its import; the trackers must then
    carry the two fields that the reset for dendrite training copies."""
    script = (
        "import torvelcore.globals_torvelcore as GTL\n"
        "GTL.cfg.set_doing_thing(1)\n"
        "import torch, torvelcore.utils_torvelcore as UTL, torvelgrad.tg_dendrites as TG\n"
        "net = UTL.wrap_network(torch.nn.Linear(2, 3))\n"
        "t = net.dendrite_module.dendrite_values[0]\n"
        "print(t.normal_pass_max_mean_act.shape, t.parent_max_mean_act.shape)\n"
        "if hasattr(TG, 'reinitialize_for_tg'):\n"
        "    t.normal_pass_max_mean_act.fill_(2.0)\n"
        "    UTL.switch_to_dendrite_mode(net)\n"
        "    assert t.parent_max_mean_act.item() == 2.0\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(GTL.__file__)))
    done = subprocess.run([sys.executable, "-P", "-c", script], env=env, cwd="/",
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["torch.Size([1])", "torch.Size([1])"]


def test_no_candidate_slots_installs_nothing(tl):
    _, UTL, _ = tl
    GTL.cfg.set_global_candidates(0)
    net = UTL.wrap_network(nn.Sequential(nn.Linear(2, 3)))
    net[0].install_candidate()
    assert net[0].dendrite_module.num_dendrites == 0 and len(net[0].dendrites_to_top) == 0


# --- the wrapped forward pass ---------------------------------------------------------------------

class TupleLinear(nn.Linear):
    """A layer that returns a tuple, as layers handled by a processor do."""

    def forward(self, x):
        return super().forward(x), "aux"


def reference_output(nm, x, f, first=lambda y: y):
    """The wrapped layer's output written out: main + sum_j top_j * o_j with
    o_i = f(y_i + sum_{j<i} w_ij * o_j)."""
    dm, vt = nm.dendrite_module, nm.view_tuple
    outs = []
    for i, layer in enumerate(dm.layers):
        y = first(layer(x))
        for j in range(i):
            y = y + dm.dendrites_to_dendrites[i][j].view(vt) * outs[j]
        outs.append(f(y))
    out = first(nm.main_module(x))
    for j, o in enumerate(outs):
        out = out + nm.dendrites_to_top[-1][j].view(vt) * o
    return out


def install_by_hand(nm, make_layer, count):
    """Installs `count` dendrites with random weights, as training would."""
    dm = nm.dendrite_module
    for i in range(count):
        dm.layers.append(make_layer())
        if nm.processor is not None:
            dm.processors.append(type(nm.processor)())
        dm.dendrites_to_dendrites.append(nn.Parameter(torch.randn(i, nm.out_channels)))
        dm.num_dendrites += 1
    nm.dendrites_to_top.append(nn.Parameter(torch.randn(count, nm.out_channels)))


@pytest.mark.parametrize("make_layer, x_shape, processor", [
    (lambda: nn.Linear(4, 6), (5, 4), None),
    (lambda: nn.Conv2d(3, 4, 3, padding=1), (2, 3, 5, 5), None),
    (lambda: TupleLinear(4, 6), (5, 4), "first_of_tuple"),
], ids=["linear", "conv2d", "tuple-with-processor"])
@pytest.mark.parametrize("dendrites", [0, 1, 3])
def test_neuron_mode_forward_combines_installed_dendrites(tl, make_layer, x_shape, processor, dendrites):
    MTL, UTL, _ = tl
    torch.manual_seed(dendrites)
    classes = {TupleLinear: MTL.FirstOfTupleProcessor} if processor else None
    net = UTL.wrap_network(nn.Sequential(make_layer()), processor_classes=classes)
    nm = net[0]
    install_by_hand(nm, make_layer, dendrites)
    GTL.cfg.set_tvl_forward_function(torch.tanh)  # read at use
    x = torch.randn(*x_shape)
    first = (lambda y: y[0]) if processor else (lambda y: y)
    expected = reference_output(nm, x, torch.tanh, first)
    assert torch.allclose(net(x), expected, atol=1e-6)
    if dendrites:
        # The dendrites do contribute.
        assert not torch.allclose(net(x), first(nm.main_module(x)))


# --- mode switches and a real dendrite-training loop ----------------------------------------------

def train_candidates(UTL, net, x, y, steps):
    opt = torch.optim.SGD(UTL.trainable_parameters(net), lr=0.05)
    for _ in range(steps):
        loss = ((net(x) - y) ** 2).mean()
        loss.backward()
        UTL.after_backward(net)
        opt.step()
        UTL.zero_grad(net, opt)


def test_switches_train_candidates_and_install_them_as_dendrites(training, debugger_stops):
    MTL, UTL, TG = training
    torch.manual_seed(0)
    net = UTL.wrap_network(nn.Sequential(nn.Linear(4, 6), nn.Tanh(), nn.Linear(6, 2)))
    x, y = torch.randn(32, 4), torch.randn(32, 2)
    for round_ in range(2):
        UTL.switch_to_dendrite_mode(net)
        assert GTL.tvl_tracker.member_vars["mode"] == "p"
        nm = net[0]
        dm = nm.dendrite_module
        assert dm.mode == "p" and dm.normal_learning_taggers == {}
        trainable = UTL.trainable_parameters(net)
        assert {p.parameter_type for p in trainable} == {"candidate"}
        assert any(p is dm.candidate_module[0].weight for p in trainable)
        candidate = dm.candidate_module[0]
        weight_before = candidate.weight.detach().clone()
        train_candidates(UTL, net, x, y, steps=5)
        tracker = dm.dendrite_values[0]
        assert tracker.dendrite_outs[0] == [] and tracker.current_parent_d[0] == []
        assert int(tracker.initialized) == 5
        assert tracker.prev_dendrite_candidate_correlation.abs().sum() > 0
        assert not torch.equal(candidate.weight, weight_before)
        before = net(x).detach()

        UTL.switch_to_neuron_mode(net)
        assert GTL.tvl_tracker.member_vars["mode"] == "n" and dm.mode == "n"
        assert dm.num_dendrites == len(dm.layers) == round_ + 1
        assert dm.layers[round_] is candidate
        assert dm.dendrites_to_dendrites[round_].shape == (round_, 6)
        assert nm.dendrites_to_top[-1].shape == (round_ + 1, 6)
        assert not nm.dendrites_to_top[-1][round_].any()  # the new dendrite starts with no effect
        assert torch.allclose(net(x), before, atol=1e-6)
        assert dm.candidate_module[0] is not candidate
        assert dm.dendrites_to_candidates[0].shape == (round_ + 1, 6)
        assert int(dm.dendrite_values[0].initialized) == 0 and dm.dendrite_values[0].locked[0] == 1
        assert all(getattr(p, "wrapped", False) for p in nm.parameters())
        # Neuron training: main modules and current top weights learn and the dendrites act.
        trainable = {id(p) for p in UTL.trainable_parameters(net)}
        assert id(nm.dendrites_to_top[-1]) in trainable and id(nm.main_module.weight) in trainable
        assert id(dm.layers[0].weight) not in trainable and id(dm.candidate_module[0].weight) not in trainable
        opt = torch.optim.SGD(UTL.trainable_parameters(net), lr=0.05)
        ((net(x) - y) ** 2).mean().backward()
        opt.step()
        UTL.zero_grad(net, opt)
        assert nm.dendrites_to_top[-1][round_].any()
        assert torch.allclose(nm(x), reference_output(nm, x, torch.sigmoid), atol=1e-6)
    assert debugger_stops == []


def test_live_learning_adds_the_candidate_through_candidate_to_top(training):
    MTL, UTL, TG = training
    GTL.cfg.set_learn_dendrites_live(True)
    torch.manual_seed(1)
    net = UTL.wrap_network(nn.Sequential(nn.Linear(3, 4)))
    UTL.switch_to_dendrite_mode(net)
    nm = net[0]
    assert nm.candidate_to_top.parameter_type == "candidate"
    x = torch.randn(8, 3)
    with torch.no_grad():
        nm.candidate_to_top.fill_(0.5)
    nm.eval()  # nothing queued
    candidate = torch.sigmoid(nm.dendrite_module.candidate_module[0](x))
    assert torch.allclose(net(x), nm.main_module(x) + 0.5 * candidate, atol=1e-6)


def test_eval_forward_in_dendrite_mode_queues_nothing(training):
    MTL, UTL, TG = training
    net = UTL.wrap_network(nn.Sequential(nn.Linear(3, 4)))
    UTL.switch_to_dendrite_mode(net)
    net.eval()
    out = net(torch.randn(2, 3))
    out.sum().backward()
    tracker = net[0].dendrite_module.dendrite_values[0]
    assert tracker.dendrite_outs[0] == [] and tracker.current_parent_d[0] == []


# --- deep copy, loading, helpers ------------------------------------------------------------------

def test_deep_copy_with_graphs_in_the_queues(tl):
    MTL, UTL, _ = tl
    net = UTL.wrap_network(nn.Sequential(nn.Linear(3, 4)))
    tracker = net[0].dendrite_module.dendrite_values[0]
    queued = net[0].main_module(torch.randn(2, 3))  # holds an autograd graph
    tracker.dendrite_outs[0].append(queued)
    tracker.current_parent_d[0].append(queued.detach())
    with pytest.raises(RuntimeError):
        copy.deepcopy(net)  # what the copy has to work around
    twin = UTL.deep_copy_tvl(net)
    assert tracker.dendrite_outs[0][0] is queued and len(tracker.current_parent_d[0]) == 1
    twin_tracker = twin[0].dendrite_module.dendrite_values[0]
    assert twin_tracker.dendrite_outs == [[]] * len(tracker.dendrite_outs)
    assert twin_tracker.current_parent_d == [[]] * len(tracker.current_parent_d)
    assert twin.tracker_string == net.tracker_string
    assert twin[0].main_module.weight.wrapped and twin[0].main_module.weight.parameter_type == "neuron"
    with torch.no_grad():
        twin[0].main_module.weight.add_(1.0)
    assert not torch.equal(twin[0].main_module.weight, net[0].main_module.weight)
    x = torch.randn(2, 3)
    assert torch.equal(UTL.load_net_from_dict(UTL.deep_copy_tvl(net), twin.state_dict())(x), twin(x))


def test_text_tensors_and_load_system(tl, tmp_path):
    _, UTL, _ = tl
    for text in ["", "TVLLayer", "ünï ☃"]:
        t = UTL.string_to_tensor(text)
        assert t.dtype == torch.int64 and t.shape == (len(text),)
        assert UTL.tensor_to_string(t) == text
    net = nn.Sequential(nn.Linear(2, 2))
    torch.save(net, str(tmp_path / "system.pt"))
    loaded = UTL.load_system("system", str(tmp_path))
    assert torch.equal(loaded[0].weight, net[0].weight)
