"""Block compaction: the block layer's skip-weight layout and marker, its
forward pass, the conversion of one neuron module and the compaction walk."""
import copy
import io
import types

import numpy as np
import pytest
import torch
import torch.nn as nn

import step_fakes as sf
from tvl_fakes import Neuron, Proc, core, settings, use_neuron_class

GTL, TL, UTL = core()
from torvelgrad import tg_compact as C  # noqa: E402


def text_of(t):
    return "".join(chr(c) for c in t.tolist())


def block(d2d, top, layers=None, processors=None, view_tuple=(1, -1)):
    layers = layers if layers is not None else nn.Sequential(nn.Linear(3, 4))
    processors = processors if processors is not None else [None] * len(layers)
    return C.TVLLayer(layers, processors, top, d2d, torch.tensor(1), torch.tensor([0]), list(view_tuple))


def plist(*shapes, fill=None):
    return nn.ParameterList(
        nn.Parameter(torch.full(s, fill) if fill is not None else torch.randn(s)) for s in shapes)


# ---------------------------------------------------------------------------
# Skip list and dense layout

def test_skip_list_shares_and_extends_dendrites_to_dendrites():
    d2d, top = plist((0, 4), (1, 4)), plist((2, 4), (2, 4))
    old = list(d2d)
    b = block(d2d, top)
    assert len(d2d) == 3 and d2d[2] is top[-1] and list(d2d)[:2] == old
    assert b.original is d2d
    assert b.skip_weights.shape == (3, 3, 4)
    assert isinstance(b.skip_weights, nn.Parameter) and b.skip_weights.requires_grad
    assert b.skip_weights.grad_fn is None
    # copied rows: [1][0] from entry 1, [2][0..1] from the top entry
    assert torch.equal(b.skip_weights[1, 0], d2d[1][0].detach())
    assert torch.equal(b.skip_weights[2, :2], top[-1].detach())


def test_empty_dendrites_to_dendrites_gets_zero_stand_in_entry():
    d2d, top = nn.ParameterList(), plist((1, 3))
    b = block(d2d, top)
    assert len(d2d) == 0
    assert [tuple(p.shape) for p in b.original] == [(1, 1, 1), (1, 3)]
    assert b.skip_weights.shape == (2, 2, 3)
    assert torch.equal(b.skip_weights[0, 0], torch.zeros(3))  # the single 0, then zeros up to K
    assert torch.equal(b.skip_weights[1, 0], top[0][0].detach())


def test_empty_dendrites_to_top_gives_empty_block_weights_and_draws_nothing():
    d2d = plist((0, 4), (1, 4))
    state = np.random.get_state()[1].copy()
    b = block(d2d, nn.ParameterList())
    assert b.skip_weights.shape == (0, 0, 1)
    assert len(b.original) == 0 and len(d2d) == 2
    assert np.array_equal(np.random.get_state()[1], state)


@pytest.mark.parametrize("rows, K", [([(1, 1), (2, 1)], 1), ([(1, 2), (2, 5)], 5), ([(1, 3), (2, 1)], 3)])
def test_K_is_longest_row_and_short_rows_are_zero_padded(rows, K):
    d2d, top = plist(rows[0]), plist(rows[1])
    b = block(d2d, top)
    assert b.skip_weights.shape[2] == K
    width = rows[1][1]
    assert torch.equal(b.skip_weights[1, 0, :width], top[0][0].detach())
    assert not b.skip_weights[1, 0, width:].any()


def decode(markers):
    codes = []
    for m in markers:
        digits = int(round(m * 1e9))
        codes += [digits // 1000 - 100, digits % 1000 - 100]
    return "".join(map(chr, codes))


def test_markers_carry_a_note_about_the_system():
    # All source weights zero: mean 0 and spread 0, so every filled element
    # is exactly its marker value; 3 entries x 3 rows x 9 units leave 63
    # filled elements: 59 markers, then plain draws (zeros).
    d2d = plist((0, 9), (1, 9), fill=0.0)
    b = block(d2d, plist((2, 9), fill=0.0))
    w = b.skip_weights.detach().double()
    filled = torch.cat([w[0, 0:3].flatten(), w[1, 1:3].flatten(), w[2, 2:3].flatten()])
    assert filled.numel() == 6 * 9
    # fewer than 59 filled elements here: every one carries a marker
    assert (filled > 0).all()
    d2d = plist((0, 12), (1, 12), fill=0.0)
    w = block(d2d, plist((2, 12), fill=0.0)).skip_weights.detach().double()
    filled = torch.cat([w[0, 0:3].flatten(), w[1, 1:3].flatten(), w[2, 2:3].flatten()])
    assert (filled[:59] > 0).all() and not filled[59:].any()
    note = decode(filled[:59].tolist())
    assert len(note) == 118 and "torvelgrad" in note and note.isprintable()


def reference_dense(entries, draws_fn, markers):
    """The layout written out plainly (float32 default type)."""
    N = len(entries)
    K = max([e.shape[1] for e in entries if e.shape[0] > 0 and e.shape[1] > 0] + [1])
    values = np.concatenate([e.detach().double().reshape(-1).numpy() for e in entries])
    mean, std = np.mean(values), np.std(values)
    dense = torch.zeros(N, N, K)
    counter = 0
    for i in range(N):
        for j in range(N):
            if j < entries[i].shape[0]:
                dense[i, j, :entries[i].shape[1]] = entries[i][j].detach()
            else:
                for k in range(K):
                    dense[i][j][k] = draws_fn(mean, std)
                    if counter < 59:
                        dense[i][j][k] = round(float(dense[i][j][k]), 3)
                        sign = -1 if dense[i][j][k] < 0 else 1
                        dense[i][j][k] += markers[counter] * sign
                        counter += 1
    return dense


def test_dense_layout_matches_plain_reference_with_numpy_draws():
    zero = block(plist((0, 12), (1, 12), fill=0.0), plist((2, 12), fill=0.0)).skip_weights.detach().double()
    zf = torch.cat([zero[0, 0:3].flatten(), zero[1, 1:3].flatten(), zero[2, 2:3].flatten()])
    markers = [float(np.float32(decoded)) for decoded in zf[:59].tolist()]
    torch.manual_seed(0)
    d2d, top = plist((0, 12), (1, 12)), plist((2, 12))
    entries = list(d2d) + [top[-1]]
    np.random.seed(7)
    b = block(d2d, top)
    np.random.seed(7)
    expected = reference_dense(entries, lambda m, s: np.random.normal(m, s), markers)
    assert torch.equal(b.skip_weights.detach(), expected)


def first_markers(count):
    """The first marker values, read off a block whose filled elements are
    markers alone (all source weights zero: mean 0, spread 0)."""
    w = block(plist((1, count), fill=0.0), plist((1, count), fill=0.0)).skip_weights.detach()
    return torch.cat([w[0, 1], w[1, 1]])


def test_rounding_ties_to_even_and_sign_of_zero(monkeypatch):
    m = first_markers(2)
    seen = {}

    def normal(mean, std, size):
        seen.update(mean=mean, std=std, size=size)
        # 0.0625 is an exact binary tie (-> 0.062); -0.0004 rounds to -0.0,
        # which takes the sign factor +1; -0.3337 -> -0.334 takes -1.
        return np.array([0.0625, -0.0004, -0.3337, 2.5])

    fake_np = types.SimpleNamespace(mean=np.mean, std=np.std, random=types.SimpleNamespace(normal=normal))
    monkeypatch.setattr(C, "np", fake_np)
    # entries of one row each: N = 2, K = 2, filled rows [0][1] and [1][1]
    b = block(nn.ParameterList([nn.Parameter(torch.tensor([[1.0, 3.0]]))]),
              nn.ParameterList([nn.Parameter(torch.tensor([[2.0, 6.0]]))]))
    assert seen["size"] == 4
    assert seen["mean"] == pytest.approx(3.0) and seen["std"] == pytest.approx(np.std([1, 3, 2, 6]))
    w = b.skip_weights.detach()
    got = torch.stack([w[0, 1, 0], w[0, 1, 1], w[1, 1, 0], w[1, 1, 1]])
    expected = torch.tensor([0.062 + m[0], 0.0 + m[1], -0.334 - m[2], 2.5 + m[3]])
    assert torch.equal(got, expected)


@pytest.mark.parametrize("returned", [
    lambda size: np.zeros(size - 1), lambda size: np.float64(0.5), lambda size: np.zeros(size + 1),
    lambda size: np.zeros((size, 1))], ids=["short", "scalar", "long", "two-dimensional"])
def test_draws_must_be_one_value_per_filled_element(monkeypatch, returned):
    asked = []

    def normal(mean, std, size):
        asked.append(size)
        return returned(size)

    fake_np = types.SimpleNamespace(mean=np.mean, std=np.std, random=types.SimpleNamespace(normal=normal))
    monkeypatch.setattr(C, "np", fake_np)
    # N = 2 and rows of 4096 elements: 8192 filled elements
    with pytest.raises(ValueError, match=r"expected \(8192,\)"):
        block(plist((1, 4096)), plist((1, 4096)))
    assert asked == [8192]


def test_no_source_values_fill_rows_with_markers_only():
    b = block(plist((0, 3)), plist((0, 3)))
    w = b.skip_weights.detach()
    assert w.shape == (2, 2, 1) and torch.isfinite(w).all() and (w > 0).all()


def test_weights_of_other_types_land_in_default_type():
    b = block(nn.ParameterList([nn.Parameter(torch.randn(1, 3, dtype=torch.float64))]),
              nn.ParameterList([nn.Parameter(torch.randn(2, 3, dtype=torch.float64))]))
    assert b.skip_weights.dtype == torch.get_default_dtype()
    assert b.skip_weights.device.type == "cpu"


def test_entries_that_cannot_be_read_as_rows_raise():
    with pytest.raises(TypeError):
        block(nn.ParameterList([nn.Parameter(torch.randn(3))]), plist((1, 3)))


# ---------------------------------------------------------------------------
# Fields

def test_fields_buffers_and_module_ids():
    layers = nn.Sequential(nn.Linear(3, 4), nn.Linear(3, 4))
    layers[0].register_buffer("module_id", torch.zeros(2))
    procs = [None, None]
    node_index, num_cycles = torch.tensor(1), torch.tensor([2])
    b = C.TVLLayer(layers, procs, plist((1, 4)), plist((0, 4)), node_index, num_cycles, [1, -1])
    assert b.layer_array is layers and b.processor_array is procs
    assert b.node_index is node_index and "node_index" not in dict(b.named_buffers())
    assert b.num_cycles is num_cycles
    assert b.view_tuple.dtype == torch.int64 and b.view_tuple.tolist() == [1, -1]
    assert b.internal_nonlinearity is GTL.cfg.get_tvl_forward_function()
    authorship = text_of(b.module_id)
    assert len(authorship) == 32 and "torvelgrad" in authorship
    for layer in layers:
        per_layer = text_of(layer.module_id)
        assert len(per_layer) == 30 and per_layer[:27] == authorship[:27]
    assert layers[0].module_id is not layers[1].module_id
    assert list(b.state_dict())[:4] == ["skip_weights", "module_id", "num_cycles", "view_tuple"]
    assert [n for n, _ in b.named_children()] == ["layer_array", "original"]


def test_block_survives_deepcopy_and_save_load(tmp_path):
    b = block(plist((0, 4)), plist((1, 4)), layers=nn.Sequential(nn.Linear(3, 4), nn.Linear(3, 4)))
    c = copy.deepcopy(b)
    assert type(c) is C.TVLLayer and torch.equal(c.skip_weights, b.skip_weights)
    buf = io.BytesIO()
    torch.save(b, buf)
    buf.seek(0)
    d = torch.load(buf, weights_only=False)
    assert type(d) is C.TVLLayer and torch.equal(d.skip_weights, b.skip_weights)


# ---------------------------------------------------------------------------
# Block forward

class Doubler(nn.Module):
    def forward(self, x):
        return 2 * x


def test_block_forward_stops_and_follows_the_combination(debugger_stops):
    torch.manual_seed(1)
    layers = nn.Sequential(nn.Linear(3, 4), nn.Linear(3, 4), nn.Linear(3, 4))
    b = block(plist((0, 4), (1, 4)), plist((2, 4)), layers=layers)
    x = torch.randn(5, 3)
    f = GTL.cfg.get_tvl_forward_function()
    W = b.skip_weights.detach()
    with torch.no_grad():
        y = [layer(x) for layer in layers]
        o0 = f(y[0])
        o1 = f(y[1] + W[1, 0] * o0)
        expected = y[2] + W[2, 0] * o0 + W[2, 1] * o1
        got = b(x)
        assert len(debugger_stops) == 1
        assert torch.allclose(got, expected, atol=1e-6)
        b(x)
    assert len(debugger_stops) == 2


class FreshUnaligned(nn.Module):
    """Hands back a new unaligned copy of a fixed output at every call."""

    def __init__(self, out, unaligned):
        super().__init__()
        self.out, self.unaligned = out, unaligned

    def forward(self, _):
        return sf.unaligned(self.out) if self.unaligned else self.out.clone()


@pytest.mark.parametrize("unaligned", ["skip weights", "layer outputs", "activated outputs"])
def test_block_combination_of_unaligned_tensors(debugger_stops, unaligned):
    # Data not aligned to the element size (a buffer at an odd offset) is
    # left to ATen; the result is the host's in-place additions, to the bit.
    torch.manual_seed(3)
    y = [torch.randn(5, 4) for _ in range(3)]
    layers = nn.Sequential(*[FreshUnaligned(t, unaligned == "layer outputs") for t in y])
    b = block(plist((0, 4), (1, 4)), plist((2, 4)), layers=layers)
    W = b.skip_weights.detach().clone()
    if unaligned == "skip weights":
        b.skip_weights = nn.Parameter(sf.unaligned(W))
    if unaligned == "activated outputs":
        b.internal_nonlinearity = lambda t: sf.unaligned(torch.sigmoid(t))
    else:
        b.internal_nonlinearity = torch.sigmoid
    with torch.no_grad():
        o0 = torch.sigmoid(y[0])
        o1 = torch.sigmoid(y[1].clone().add_(W[1, 0] * o0))
        expected = y[2].clone().add_(W[2, 0] * o0).add_(W[2, 1] * o1)
        assert torch.equal(b(torch.zeros(1)), expected)


def test_single_layer_block_returns_layer_output(debugger_stops):
    b = block(nn.ParameterList(), nn.ParameterList(), layers=nn.Sequential(Doubler()))
    x = torch.randn(2, 3)
    assert torch.equal(b(x), 2 * x)


def test_block_forward_processors(debugger_stops):
    log = []
    layers = nn.Sequential(Doubler(), Doubler())
    b = C.TVLLayer(layers, [Proc(log, scale_inputs=3.0, add=1.0), Proc(log, add=10.0)],
                   nn.ParameterList([nn.Parameter(torch.ones(1, 2))]), nn.ParameterList(),
                   torch.tensor(1), torch.tensor([0]), [1, -1])
    for p in b.processor_array:
        p.pre, p.post = p.pre_d, p.post_d
    b.processor_array[1].pre, b.processor_array[1].post = b.processor_array[1].post_n1, b.processor_array[1].post_n2
    x = torch.ones(1, 2)
    f = b.internal_nonlinearity
    w = b.skip_weights.detach()[1, 0]
    with torch.no_grad():
        out = b(x)
        # dendrite: pre scales its own inputs; post after activation
        o0 = f(2 * (3 * x)) + 1.0
        # main module: the block's inputs unchanged, its pre on the output,
        # its post on the combined output
        expected = ((2 * x) + 10.0 + w * o0) * 2
    assert torch.allclose(out, expected)
    assert log == ["pre_d", "post_n1", "post_d", "post_n2"]


def test_block_forward_neuron_dimension_not_last(debugger_stops):
    convs = nn.Sequential(nn.Conv2d(2, 3, 1), nn.Conv2d(2, 3, 1))
    b = block(plist((0, 3)), plist((1, 3)), layers=convs, view_tuple=(1, -1, 1, 1))
    x = torch.randn(2, 2, 5, 5)
    with torch.no_grad():
        w = b.skip_weights.detach()[1, 0].view(1, -1, 1, 1)
        expected = convs[1](x) + w * b.internal_nonlinearity(convs[0](x))
        assert torch.allclose(b(x), expected, atol=1e-6)


# ---------------------------------------------------------------------------
# Conversion

def test_convert_neuron_module():
    n = Neuron(dendrites=2, processors=True, dims=4)
    dm = n.dendrite_module
    b = C.convert_to_tvl_layer_block(n)
    assert type(b) is C.TVLLayer
    assert list(b.layer_array) == list(dm.layers) + [n.main_module]
    assert b.processor_array == dm.processors + [n.processor]
    for p in dm.processors:
        assert p.pre == p.pre_d and p.post == p.post_d
    assert n.processor.pre == n.processor.post_n1 and n.processor.post == n.processor.post_n2
    assert b.view_tuple.tolist() == [1, -1, 1, 1]
    assert not any("wrapped" in p.__dir__() for p in n.parameters())
    assert b.node_index is n.this_node_index and b.num_cycles is dm.num_cycles
    assert len(dm.dendrites_to_dendrites) == 3 and dm.dendrites_to_dendrites[2] is n.dendrites_to_top[-1]


@pytest.mark.parametrize("node_index, dims, expected", [
    (1, 2, [1, -1]), (-1, 3, [1, 1, 1]), (4, 4, [1, 1, 1, 1]), (0, 1, [-1])])
def test_convert_view_tuple(node_index, dims, expected):
    n = Neuron(dendrites=1, dims=dims, node_index=node_index)
    assert C.convert_to_tvl_layer_block(n).view_tuple.tolist() == expected


def test_convert_without_dendrites_or_processors():
    n = Neuron(dendrites=0)
    b = C.convert_to_tvl_layer_block(n)
    assert list(b.layer_array) == [n.main_module] and b.processor_array == [None]
    n = Neuron(dendrites=2)
    assert C.convert_to_tvl_layer_block(n).processor_array == [None, None, None]


def test_convert_failures():
    n = Neuron(dendrites=2, processors=True)
    n.dendrite_module.processors = n.dendrite_module.processors[:1]
    with pytest.raises(IndexError):
        C.convert_to_tvl_layer_block(n)
    n = Neuron(dendrites=1)
    n.dendrite_module.dendrite_values = []
    with pytest.raises(IndexError):
        C.convert_to_tvl_layer_block(n)
    n = Neuron(dendrites=1)
    n.dendrite_module.dendrite_values[0].this_node_index = torch.tensor([1, 2])
    with pytest.raises(RuntimeError):
        C.convert_to_tvl_layer_block(n)


def test_unwrap_params_and_lookups():
    m = nn.Linear(2, 2)
    m.weight.wrapped = True
    assert C.unWrap_params(m) is None
    assert not hasattr(m.weight, "wrapped")
    C.unWrap_params(m)  # nothing left to remove
    seq = nn.Sequential(m)
    assert C.get_pretrained_tvl_var(seq, 0) is m
    assert C.get_pretrained_tvl_attr(seq, "training") is True
    assert C.get_pretrained_tvl_var(None, "x") is None and C.get_pretrained_tvl_attr(None, 5) is None


# ---------------------------------------------------------------------------
# Compaction walk

@pytest.fixture
def walk(monkeypatch):
    use_neuron_class(monkeypatch, C)
    return lambda **values: settings(monkeypatch, GTL.cfg, **values)


def test_walk_attribute_and_container_children(walk, capsys):
    walk(extra_verbose=True, module_names_to_not_save=[])
    root = nn.Module()
    n1, n2 = Neuron(), Neuron()
    root.layer1 = n1
    root.features = nn.Sequential(n2, nn.ReLU())
    features = root.features
    assert C.blockwise_network(root) is root
    assert type(root.layer1) is C.TVLLayer and root.layer1.layer_array[-1] is n1.main_module
    assert root.features is features and type(features[0]) is C.TVLLayer
    out = capsys.readouterr().out.splitlines()
    assert "Sub is in conversion list so initiating optimization for: .layer1" in out
    assert "Seq sub is TVL so optimizing: .features[0]" in out


def test_walk_root_container_and_root_neuron(walk, capsys):
    walk(extra_verbose=True)
    seq = nn.Sequential(Neuron())
    assert C.blockwise_network(seq) is seq and type(seq[0]) is C.TVLLayer
    assert "Seq sub is TVL so optimizing: [0]" in capsys.readouterr().out
    root = Neuron()
    root.inner = Neuron()
    assert C.blockwise_network(root) is root and type(root) is Neuron
    assert type(root.inner) is C.TVLLayer


def test_walk_skips_what_it_must_not_convert(walk):
    walk(module_names_to_not_save=[".kept", "[0]"])

    class SubNeuron(Neuron):
        pass

    root = nn.Module()
    root.kept = Neuron()
    root.sub = SubNeuron()
    root.sub.inner = Neuron()
    root.plain = [Neuron()]
    root.seq = nn.Sequential(Neuron())
    C.blockwise_network(root)
    assert type(root.kept) is Neuron
    assert type(root.sub) is SubNeuron and type(root.sub.inner) is C.TVLLayer
    assert type(root.plain[0]) is Neuron
    assert type(root.seq[0]) is C.TVLLayer  # container children are never filtered by name


def test_walk_nested_and_shared_neurons(walk):
    walk()
    inner = Neuron()
    outer = Neuron()
    outer.main_module = nn.Sequential(inner)
    shared = Neuron()
    root = nn.Module()
    root.outer, root.a, root.b = outer, shared, shared
    C.blockwise_network(root)
    assert type(root.outer.layer_array[-1][0]) is Neuron  # not entered after conversion
    assert type(root.a) is C.TVLLayer and type(root.b) is C.TVLLayer and root.a is not root.b
    assert root.a.layer_array[0] is root.b.layer_array[0]
    # compacting again walks the blocks and converts only the nested neuron
    C.blockwise_network(root)
    assert type(root.outer) is C.TVLLayer and type(root.outer.layer_array[-1][0]) is C.TVLLayer


def test_walk_self_pointer_and_converted_list(walk, capsys):
    walk(extra_verbose=True)
    root = nn.Module()
    root.child = nn.Module()
    root.child.me = root.child
    root.child.n = Neuron()
    seen = [".skipme"]
    root.skipme = Neuron()
    assert C.optimize_module(root, 0, "", seen) is root
    assert seen == [".skipme", ".child"]
    assert type(root.skipme) is Neuron and type(root.child.n) is C.TVLLayer
    out = capsys.readouterr().out.splitlines()
    assert ".child.me is a self pointer so skipping" in out
    assert "Skipping .skipme during save" in out


def test_walk_cycles_end_and_leave_acyclic_walk_alone(walk):
    walk()
    a, b = nn.Module(), nn.Module()
    a.b, b.a = b, a
    b.n = Neuron()
    root = nn.Sequential(a)
    assert C.blockwise_network(root) is root
    assert type(b.n) is C.TVLLayer
    seq = nn.Sequential()
    seq.add_module("0", nn.ModuleList([seq, Neuron()]))
    C.blockwise_network(seq)
    assert type(seq[0][1]) is C.TVLLayer


def test_walk_attribute_errors_count_as_none(walk):
    walk()

    class Odd(nn.Module):
        @property
        def broken(self):
            raise AttributeError("no")

    class Worse(nn.Module):
        @property
        def broken(self):
            raise KeyError("no")

    root = Odd()
    root.n = Neuron()
    C.blockwise_network(root)
    assert type(root.n) is C.TVLLayer
    with pytest.raises(KeyError):
        C.blockwise_network(Worse())


# ---------------------------------------------------------------------------
# Developer self-test script

def test_selftest_script_runs_on_a_saved_stand_in_system(tmp_path, monkeypatch, debugger_stops, capsys):
    import os
    import runpy

    from tvl_fakes import trained_network

    (tmp_path / "system").mkdir()
    torch.save(trained_network(seed=2), tmp_path / "system" / "sigmoid_linear.pt")
    monkeypatch.chdir(tmp_path)
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples",
                          "compact_selftest.py")
    result = runpy.run_path(script, run_name="__main__")
    # one stop per block forward (two blocks), then the closing stop
    assert len(debugger_stops) == 3
    assert torch.allclose(result["temp"], result["temp2"], atol=1e-5)
    assert torch.allclose(result["temp"], result["temp3"], atol=1e-5)
    assert capsys.readouterr().out.count("tensor(") == 3
