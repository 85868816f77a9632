"""Network rebuild: the threaded module (inline and threaded forward, errors
on threads) and the rebuild walk."""
import threading
import time
import types

import pytest
import torch
import torch.nn as nn

from tvl_fakes import Proc, core, settings

GTL, TL, UTL = core()
from torvelgrad import tg_rebuild as R  # noqa: E402


class Block(nn.Module):
    """A block-layer-like module with the fields the threaded module takes."""

    def __init__(self, layers, processors=None, view_tuple=(1, -1), K=4):
        super().__init__()
        n = len(layers)
        self.layer_array = nn.Sequential(*layers)
        self.processor_array = processors if processors is not None else [None] * n
        self.skip_weights = nn.Parameter(torch.randn(n, n, K))
        self.node_index = torch.tensor(1)
        self.register_buffer("module_id", torch.arange(5))
        self.register_buffer("num_cycles", torch.tensor([0]))
        self.register_buffer("view_tuple", torch.tensor(list(view_tuple)))


Block.__name__ = "TVLLayer"  # the walk recognises blocks by this class name


@pytest.fixture
def threading_mode(monkeypatch):
    def set_mode(on):
        monkeypatch.setattr(R, "doing_threading", on)
    return set_mode


def reference(block, x, f):
    """The threaded module's combination written out."""
    vt = block.view_tuple.tolist()
    W = block.skip_weights.detach()
    y = [block.layer_array[i](x) for i in range(len(block.layer_array))]
    p = block.processor_array[-1]
    if p is not None:
        y[-1] = p.post_n1(y[-1])
    o = []
    for i, yi in enumerate(y):
        s = yi + sum((W[i][j].view(vt) * o[j] for j in range(i)), torch.zeros_like(yi))
        o.append(f(s) if i < len(y) - 1 else s)
    return p.post_n2(o[-1]) if p is not None else o[-1]


# ---------------------------------------------------------------------------
# Construction

def test_construction_shares_the_block_fields():
    b = Block([nn.Linear(3, 4), nn.Linear(3, 4)])
    t = R.TVLModulePyThread(b)
    assert t.layer_array is b.layer_array and t.processor_array is b.processor_array
    assert t.skip_weights is b.skip_weights
    assert t.num_cycles is b.num_cycles and t.view_tuple is b.view_tuple
    for name in ("node_index", "module_id"):
        mine, theirs = getattr(t, name), getattr(b, name)
        assert mine is not theirs and torch.equal(mine, theirs) and not mine.requires_grad
    assert list(t.state_dict())[:5] == ["skip_weights", "node_index", "module_id", "num_cycles", "view_tuple"]
    assert R.make_module(b).layer_array is b.layer_array
    with pytest.raises(AttributeError):
        R.TVLModulePyThread(nn.Linear(2, 2))


# ---------------------------------------------------------------------------
# Forward

@pytest.mark.parametrize("threaded", [False, True])
@pytest.mark.parametrize("n", [1, 2, 4])
def test_forward_follows_the_combination(threading_mode, threaded, n):
    torch.manual_seed(n)
    b = Block([nn.Linear(3, 4) for _ in range(n)])
    t = R.TVLModulePyThread(b)
    x = torch.randn(6, 3)
    threading_mode(threaded)
    with torch.no_grad():
        assert torch.allclose(t(x), reference(b, x, GTL.cfg.get_tvl_forward_function()), atol=1e-6)


@pytest.mark.parametrize("threaded", [False, True])
def test_forward_conv_neuron_dimension_and_main_processor(threading_mode, threaded):
    torch.manual_seed(3)
    convs = [nn.Conv2d(2, 3, 3, padding=1) for _ in range(3)]
    log = []
    main = Proc(log, add=0.5)
    main.pre, main.post = main.post_n1, main.post_n2
    b = Block(convs, processors=[None, None, main], view_tuple=(1, -1, 1, 1), K=3)
    t = R.TVLModulePyThread(b)
    x = torch.randn(2, 2, 5, 5)
    threading_mode(threaded)
    with torch.no_grad():
        out = t(x)
        assert log == ["post_n1", "post_n2"]
        assert torch.allclose(out, reference(b, x, torch.sigmoid), atol=1e-6)


def test_dendrite_processor_changes_only_its_own_inputs(threading_mode):
    seen = []

    class Probe(nn.Module):
        def forward(self, x, scale=1.0):
            seen.append((x.clone(), scale))
            return x * scale

    p = Proc(scale_inputs=10.0)
    p.pre, p.post = p.pre_d, p.post_d
    b = Block([Probe(), Probe(), Probe()], processors=[None, p, None], K=2)
    threading_mode(False)
    x = torch.ones(1, 2)
    R.TVLModulePyThread(b)(x, scale=2.0)
    assert [float(s[0].sum()) for s in seen] == [2.0, 20.0, 2.0] and all(s[1] == 2.0 for s in seen)


def test_activation_getter_once_per_dendrite_entry(monkeypatch, threading_mode):
    calls = []

    def get():
        calls.append(len(calls))
        return torch.tanh

    monkeypatch.setattr(GTL.cfg, "get_tvl_forward_function", get)
    threading_mode(False)
    R.TVLModulePyThread(Block([nn.Linear(3, 4) for _ in range(4)]))(torch.randn(2, 3))
    assert calls == [0, 1, 2]
    calls.clear()
    R.TVLModulePyThread(Block([nn.Linear(3, 4)]))(torch.randn(2, 3))
    assert calls == []


def test_entry_outputs_changed_in_place_and_hooks(threading_mode):
    outs, fired = [], []

    class Keep(nn.Linear):
        def forward(self, x):
            y = super().forward(x)
            outs.append(y)
            return y

    layers = [Keep(3, 4), Keep(3, 4), Keep(3, 4)]
    for i, layer in enumerate(layers):
        layer.register_forward_hook(lambda *a, i=i: fired.append(i))
    threading_mode(False)
    with torch.no_grad():
        t = R.TVLModulePyThread(Block(layers))
        x = torch.randn(2, 3)
        raw = [layer.weight @ x.T for layer in layers]
        out = t(x)
    assert fired == [0, 1]  # the main module's own hooks do not run
    assert torch.allclose(outs[0], (raw[0] + layers[0].bias[:, None]).T)  # entry 0 untouched
    assert out is outs[2]  # the main module's tensor itself took the skip additions


class RecordingThread(threading.Thread):
    log = []

    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        RecordingThread.log.append(("new", self, k["target"].__name__, k["kwargs"]))

    def start(self):
        RecordingThread.log.append(("start", self))
        super().start()

    def join(self, timeout=None):
        RecordingThread.log.append(("join", self))
        super().join(timeout)


def test_threads_created_then_started_then_joined_in_order(monkeypatch, threading_mode):
    RecordingThread.log = []
    monkeypatch.setattr(R, "Thread", RecordingThread)
    threading_mode(True)
    t = R.TVLModulePyThread(Block([nn.Linear(3, 4) for _ in range(3)]))
    t(torch.randn(2, 3))
    log = RecordingThread.log
    assert [e[0] for e in log] == ["new"] * 3 + ["start"] * 3 + ["join"] * 3
    threads = [e[1] for e in log[:3]]
    assert [e[1] for e in log[3:6]] == threads and [e[1] for e in log[6:]] == threads
    assert [e[2] for e in log[:3]] == ["process_and_forward", "process_and_forward", "process_and_pre"]
    assert log[0][3] is log[1][3] is log[2][3]  # one keyword dictionary for every thread
    assert all(not th.daemon for th in threads)


class Slow(nn.Module):
    def forward(self, x):
        time.sleep(0.2)
        return x


def test_failed_start_joins_the_started_threads_first(monkeypatch, threading_mode):
    class ThirdStartFails(RecordingThread):
        def start(self):
            if len([e for e in RecordingThread.log if e[0] == "start"]) == 2:
                raise RuntimeError("can't start new thread")
            super().start()

    RecordingThread.log = []
    monkeypatch.setattr(R, "Thread", ThirdStartFails)
    threading_mode(True)
    t = R.TVLModulePyThread(Block([Slow(), Slow(), nn.Linear(3, 4)]))
    with pytest.raises(RuntimeError, match="can't start new thread"):
        t(torch.randn(2, 3))
    assert threading.active_count() == 1
    threads = [e[1] for e in RecordingThread.log[:3]]
    assert [e[1] for e in RecordingThread.log if e[0] == "join"] == threads[:2]


def test_switch_read_at_every_call(monkeypatch):
    RecordingThread.log = []
    monkeypatch.setattr(R, "Thread", RecordingThread)
    t = R.TVLModulePyThread(Block([nn.Linear(3, 4) for _ in range(2)]))
    monkeypatch.setattr(R, "doing_threading", False)
    t(torch.randn(2, 3))
    assert RecordingThread.log == []
    monkeypatch.setattr(R, "doing_threading", True)
    t(torch.randn(2, 3))
    assert len(RecordingThread.log) == 6


class Fails(nn.Module):
    def __init__(self, exc, ran):
        super().__init__()
        self.exc, self.ran = exc, ran

    def forward(self, x):
        self.ran.append(self.exc)
        raise self.exc


@pytest.mark.parametrize("threaded", [False, True])
def test_failing_entry_raises_in_the_caller(monkeypatch, threading_mode, threaded):
    ran, unhandled = [], []
    monkeypatch.setattr(threading, "excepthook", lambda args: unhandled.append(args))
    first, second = ValueError("entry 1"), KeyError("entry 2")
    b = Block([nn.Linear(3, 4), Fails(first, ran), Fails(second, ran), nn.Linear(3, 4)])
    threading_mode(threaded)
    with pytest.raises(ValueError) as info:
        R.TVLModulePyThread(b)(torch.randn(2, 3))
    assert info.value is first
    assert unhandled == []
    # inline stops at the failing entry; threaded runs and joins every entry
    if threaded:
        assert len(ran) == 2 and first in ran and second in ran
    else:
        assert ran == [first]
    assert threading.active_count() == 1


def test_empty_block_raises_index_error(threading_mode):
    b = Block([nn.Linear(3, 4)])
    b.layer_array = nn.Sequential()
    b.processor_array = []
    for threaded in (False, True):
        threading_mode(threaded)
        with pytest.raises(IndexError):
            R.TVLModulePyThread(b)(torch.randn(2, 3))


def test_forward_backward_reaches_skip_weights(threading_mode):
    b = Block([nn.Linear(3, 4) for _ in range(3)])
    t = R.TVLModulePyThread(b)
    for threaded in (False, True):
        threading_mode(threaded)
        b.skip_weights.grad = None
        t(torch.randn(2, 3)).sum().backward()
        assert b.skip_weights.grad is not None and b.skip_weights.grad[2, :2].abs().sum() > 0


def host_combination(t, outs, f):
    """The combination after the joins as host operations, one in-place
    addition per weight row."""
    vt = t.view_tuple.tolist()
    for i in range(len(outs)):
        cur = outs[i]
        for j in range(i):
            cur.add_(t.skip_weights[i][j, :].view(vt).to(cur.device) * outs[j])
        if i < len(outs) - 1:
            cur = f(cur)
        outs[i] = cur
    return cur


class Given(nn.Module):
    """Returns the tensor handed to it, ignoring the input."""

    def __init__(self, out):
        super().__init__()
        self.out = out

    def forward(self, x):
        return self.out


COMBINATION_CASES = {
    # neuron dimension inside (conv) and last (linear, a row length that is
    # no multiple of a vector width)
    "conv": ((4, 8, 17, 19), (1, -1, 1, 1)),
    "linear": ((300, 33), (1, -1)),
}


@pytest.mark.parametrize("grad", [False, True])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("case", list(COMBINATION_CASES))
def test_combination_is_bit_identical_to_host_operations(threading_mode, case, dtype, grad):
    shape, vt = COMBINATION_CASES[case]
    torch.manual_seed(7)
    fixed = [torch.randn(shape, dtype=dtype) for _ in range(5)]
    b = Block([Given(None) for _ in range(5)], view_tuple=vt, K=shape[1])
    b.skip_weights.data = b.skip_weights.data.to(dtype)
    t = R.TVLModulePyThread(b)
    f = GTL.cfg.get_tvl_forward_function()
    threading_mode(False)
    with torch.set_grad_enabled(grad):
        for layer, out in zip(b.layer_array, fixed):
            layer.out = out.clone()
        got = t(torch.zeros(1))
        want = host_combination(t, [out.clone() for out in fixed], f)
    assert torch.equal(got, want) and got._version == want._version == 4
    assert got.requires_grad == grad


def test_combination_with_overlapping_outputs_matches_host_operations(monkeypatch, threading_mode):
    # the entries return overlapping views of one buffer and the activation
    # hands its input back: each addition must see the previous one's result
    monkeypatch.setattr(GTL.cfg, "get_tvl_forward_function", lambda: (lambda v: v))
    b = Block([Given(None) for _ in range(4)], view_tuple=(1, -1), K=6)
    t = R.TVLModulePyThread(b)
    torch.manual_seed(3)
    buffer = torch.randn(5000 * 6 + 3)

    def views(buf):
        return [buf[i:i + 5000 * 6].view(5000, 6) for i in range(4)]

    threading_mode(False)
    with torch.no_grad():
        mine = buffer.clone()
        for layer, view in zip(b.layer_array, views(mine)):
            layer.out = view
        got = t(torch.zeros(1))
        theirs = buffer.clone()
        want = host_combination(t, views(theirs), lambda v: v)
    assert torch.equal(got, want) and torch.equal(mine, theirs)


# ---------------------------------------------------------------------------
# Rebuild walk

@pytest.fixture
def walk(monkeypatch):
    return lambda **values: settings(monkeypatch, GTL.cfg, **values)


def test_refresh_attribute_container_and_root(walk):
    walk(extra_verbose=False)
    root = nn.Module()
    root.layer1 = Block([nn.Linear(3, 4)])
    b1 = root.layer1
    seq = nn.Sequential(Block([nn.Linear(3, 4)]), nn.ReLU())
    root.seq = seq
    assert R.refresh_net(root) is root
    assert type(root.layer1) is R.TVLModulePyThread and root.layer1.layer_array is b1.layer_array
    assert root.seq is seq and type(seq[0]) is R.TVLModulePyThread
    lone = Block([nn.Linear(3, 4)])
    rebuilt = R.refresh_net(lone)
    assert type(rebuilt) is R.TVLModulePyThread and rebuilt is not lone


def test_refresh_nested_blocks_and_second_rebuild(walk, capsys):
    walk(extra_verbose=True)
    inner = Block([nn.Linear(3, 4)])
    outer = Block([nn.Sequential(inner)])
    root = nn.Module()
    root.outer = outer
    R.refresh_net(root)
    assert type(root.outer) is R.TVLModulePyThread
    assert type(root.outer.layer_array[0][0]) is R.TVLModulePyThread
    capsys.readouterr()
    R.refresh_net(root)
    out = capsys.readouterr().out
    assert "this is only being called because something in your model is pointed to twice by two " \
           "different variables.  Highest thing on the list is one of the duplicates" in out


def test_refresh_messages_begin_with_the_root(walk, capsys):
    walk(extra_verbose=True)
    root = nn.Sequential(nn.ReLU())
    R.refresh_net(root)
    lines = capsys.readouterr().out.splitlines()
    text = str(root).splitlines()
    assert lines[0] == "RB calling convert on " + text[0]
    assert lines[len(text) - 1] == text[-1] + " depth 0"
    assert lines[len(text)] == "RB calling convert on : Sequential, depth 0"


def test_refresh_shared_block_and_shared_container(walk, capsys):
    walk(extra_verbose=True)
    b = Block([nn.Linear(3, 4)])
    root = nn.Module()
    root.a, root.b = b, b
    R.refresh_net(root)
    assert type(root.a) is R.TVLModulePyThread and root.a is not root.b
    assert root.a.view_tuple is root.b.view_tuple and root.a.num_cycles is root.b.num_cycles
    seq = nn.Sequential(Block([nn.Linear(3, 4)]))
    root = nn.Module()
    root.x, root.y = seq, seq
    capsys.readouterr()
    R.refresh_net(root)
    assert type(seq[0]) is R.TVLModulePyThread
    assert "pointed to twice" in capsys.readouterr().out


def test_refresh_filters(walk):
    walk(module_names_to_not_save=[".kept", "[0]"], modules_to_track=[])

    class Tracked(nn.Module):
        pass

    class Loud(nn.Module):
        @property
        def device(self):
            raise RuntimeError("read")

        dtype = device

    root = Loud()
    root.kept = Block([nn.Linear(3, 4)])
    root.seq = nn.Sequential(Block([nn.Linear(3, 4)]))
    root.tracked = Tracked()
    root.tracked.b = Block([nn.Linear(3, 4)])
    walk(module_names_to_not_save=[".kept", "[0]"], modules_to_track=[Tracked])
    R.refresh_net(root)
    assert type(root.kept) is Block
    assert type(root.seq[0]) is R.TVLModulePyThread
    assert type(root.tracked.b) is Block  # a tracked class is returned untouched
    assert R.refresh_net(root.tracked) is root.tracked and type(root.tracked.b) is Block

    class SubTracked(Tracked):
        pass

    sub = SubTracked()
    sub.b = Block([nn.Linear(3, 4)])
    R.refresh_net(sub)
    assert type(sub.b) is R.TVLModulePyThread


def test_module_type_read_at_use(monkeypatch, walk):
    walk()

    class Other(nn.Module):
        def __init__(self, block):
            super().__init__()
            self.block_name = type(block).__name__

    monkeypatch.setattr(R, "ModuleType", Other)
    root = nn.Module()
    root.b = Block([nn.Linear(3, 4)])
    R.refresh_net(root)
    assert type(root.b) is Other
    t = R.TVLModulePyThread(Block([nn.Linear(3, 4)]))
    root.t = t
    R.refresh_net(root)
    assert root.t is t  # no longer the rebuilt class: walked, not returned as is


def test_refresh_converted_list_and_self_pointers(walk):
    walk()
    root = nn.Module()
    root.child = nn.Module()
    root.child.me = root.child
    seen = []
    R.refresh_tvl(root, 0, "", seen)
    assert ".child" in seen and ".child.me" in seen
    seq = nn.Sequential()
    seq.add_module("0", seq)
    seen = []
    R.refresh_tvl(seq, 0, "", seen)
    assert seen == []
    assert R.get_pretrained_tvl_attr(None, "x") is None and R.get_pretrained_tvl_var(None, 0) is None
    assert R.get_pretrained_tvl_var(nn.Sequential(nn.ReLU()), "0").__class__ is nn.ReLU


def test_refresh_cycles_end(walk):
    walk()
    a, b = nn.Module(), nn.Module()
    a.b, b.a = b, a
    b.blk = Block([nn.Linear(3, 4)])
    root = nn.Sequential(a)
    assert R.refresh_net(root) is root
    assert type(b.blk) is R.TVLModulePyThread
    lst = nn.ModuleList()
    lst.append(nn.Sequential(lst, Block([nn.Linear(3, 4)])))
    R.refresh_net(lst)
    assert type(lst[0][1]) is R.TVLModulePyThread


# ---------------------------------------------------------------------------
# A trained stand-in network: compaction, rebuild, outputs, saving

def test_compacted_and_rebuilt_network_computes_the_neuron_modules_formula(threading_mode, debugger_stops):
    from tvl_fakes import trained_network
    from torvelgrad import tg_compact as C

    net = trained_network()
    x = torch.randn(4, 1, 29, 29)
    neurons = [net[0], net[3]]
    for nm in neurons:  # training gave the installed dendrites real weights
        assert nm.dendrite_module.num_dendrites == 2
        assert nm.dendrites_to_top[-1].abs().sum() > 0
        assert nm.dendrite_module.dendrites_to_dendrites[1].abs().sum() > 0
    sources = [list(nm.dendrite_module.dendrites_to_dendrites) + [nm.dendrites_to_top[-1]] for nm in neurons]
    with torch.no_grad():
        expected = net(x)
        assert C.blockwise_network(net) is net
        blocks = [net[0], net[3]]
        assert all(type(b) is C.TVLLayer for b in blocks)
        for b, nm, entries in zip(blocks, neurons, sources):
            assert list(b.layer_array) == list(nm.dendrite_module.layers) + [nm.main_module]
            W = b.skip_weights.detach()
            assert W.shape == (3, 3, nm.out_channels)
            for i, entry in enumerate(entries):
                for j in range(i):
                    assert torch.equal(W[i, j], entry[j].detach())
        assert torch.allclose(net(x), expected, atol=1e-5)  # the blocks' own forward
        assert len(debugger_stops) == 2
        rebuilt = R.refresh_net(net)
        assert rebuilt is net and all(type(net[i]) is R.TVLModulePyThread for i in (0, 3))
        for threaded in (False, True):
            threading_mode(threaded)
            assert torch.allclose(net(x), expected, atol=1e-5)
    assert len(debugger_stops) == 2


def test_rebuilt_network_loads_in_a_fresh_process(tmp_path, threading_mode, debugger_stops):
    import os
    import subprocess
    import sys

    from tvl_fakes import trained_network
    from torvelgrad import tg_compact as C

    net = R.refresh_net(C.blockwise_network(trained_network(seed=1)))
    threading_mode(False)
    x = torch.randn(2, 1, 29, 29)
    with torch.no_grad():
        torch.save({"x": x, "out": net(x)}, tmp_path / "io.pt")
    torch.save(net, tmp_path / "net.pt")
    script = (
        "import sys, torch\n"
        "import torvelgrad.tg_rebuild as R\n"
        "net = torch.load(sys.argv[1] + '/net.pt', weights_only=False)\n"
        "io = torch.load(sys.argv[1] + '/io.pt')\n"
        "assert type(net[0]) is R.TVLModulePyThread and type(net[3]) is R.TVLModulePyThread\n"
        "with torch.no_grad():\n"
        "    for threaded in (False, True):\n"
        "        R.doing_threading = threaded\n"
        "        assert torch.allclose(net(io['x']), io['out'], atol=1e-6)\n"
        "print('loaded')\n")
    standin = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standin")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), standin) if p)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "loaded"
