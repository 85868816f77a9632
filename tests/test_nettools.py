"""Network tools: saving (rank guard, copies, both formats), loading with the
temporary warning filter, cleaning, counting and the trainable-module listing."""
import os
import subprocess
import sys
import textwrap
import warnings

import pytest
import safetensors.torch
import torch
from torch import nn

import torvelgrad.tg_nettools as NT
from nettools_support import Config, Steps, TinyNet, use_stand_ins, wrapped_model

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(os.path.dirname(HERE), "standin")


@pytest.fixture
def steps():
    return Steps()


@pytest.fixture
def cfg():
    return Config()


@pytest.fixture
def tools(steps, cfg, monkeypatch):
    """tg_nettools wired to the recording stand-ins, RANK unset."""
    monkeypatch.delenv("RANK", raising=False)
    old = use_stand_ins(NT, steps, cfg)
    yield NT
    for k, v in old.items():
        setattr(NT, k, v)


@pytest.fixture
def clean_filters():
    """Restores the process-wide filter list whatever a test leaves in it."""
    saved = warnings.filters[:]
    yield
    warnings.filters[:] = saved


# --- module set-up ------------------------------------------------------------------

def test_import_binds_host_modules_collaborators_and_filter_entry():
    names = list(vars(NT))
    bound = ["torch", "nn", "os", "warnings", "GTL", "UTL", "RB", "BTL", "load_file", "save_file",
             "_IGNORE_ALL_FILTER", "tg_save_net", "load_net", "clean_net", "tg_count_params",
             "add_future_warning", "remove_future_warning", "check_requires_grad",
             "debug_print_grad_modules"]
    assert [n for n in names if n in bound] == bound
    assert NT.torch is torch and NT.nn is nn and NT.os is os and NT.warnings is warnings
    assert NT.load_file is safetensors.torch.load_file
    assert NT.save_file is safetensors.torch.save_file
    assert NT._IGNORE_ALL_FILTER == ("ignore", None, Warning, None, 0)
    assert NT.GTL is sys.modules["torvelcore.globals_torvelcore"]
    assert NT.UTL is sys.modules["torvelcore.utils_torvelcore"]
    assert NT.RB is sys.modules["torvelgrad.tg_rebuild"]
    assert NT.BTL is sys.modules["torvelgrad.tg_compact"]


# --- saving ---------------------------------------------------------------------------

@pytest.mark.parametrize("rank, writes", [(None, True), ("0", True), ("00", True), ("1", False),
                                          ("3", False)])
def test_rank_guard(tools, steps, tmp_path, monkeypatch, rank, writes):
    if rank is not None:
        monkeypatch.setenv("RANK", rank)
    folder = tmp_path / "out"
    assert tools.tg_save_net(TinyNet(), str(folder), "net") is None
    assert (folder / "net_tvl.pt").is_file() == writes
    assert folder.exists() == writes
    assert (steps.names() != []) == writes


@pytest.mark.parametrize("rank", ["x", ""])
def test_unreadable_rank_raises_before_anything_happens(tools, steps, tmp_path, monkeypatch, rank):
    monkeypatch.setenv("RANK", rank)
    with pytest.raises(ValueError):
        tools.tg_save_net(TinyNet(), str(tmp_path / "out"), "net")
    assert not (tmp_path / "out").exists()
    assert steps.calls == []


def test_save_steps_run_on_copies_and_store_the_rebuilt_copy(tools, steps, tmp_path):
    net = TinyNet()
    before = {k: v.clone() for k, v in net.state_dict().items()}
    folder = tmp_path / "a" / "b" / "c"
    tools.tg_save_net(net, str(folder), "model")

    assert steps.names() == ["copy", "compact", "copy", "rebuild"]
    first_copy, compacted, second_copy, rebuilt = [obj for _, obj in steps.calls]
    assert first_copy is net and compacted is not net
    assert second_copy is compacted and rebuilt is not compacted
    # The caller's network is untouched and keeps its tracker string.
    assert net.tracker_string == "tracker state"
    assert not hasattr(net, "compacted") and not hasattr(net, "rebuilt")
    assert all(torch.equal(before[k], v) for k, v in net.state_dict().items())

    stored = torch.load(str(folder / "model_tvl.pt"), weights_only=False)
    assert isinstance(stored, TinyNet) and stored.rebuilt and stored.compacted
    assert not hasattr(stored, "tracker_string")
    assert all(torch.equal(before[k], v) for k, v in stored.state_dict().items())


def test_safetensors_save_holds_the_state_dict_with_contiguous_data(tools, cfg, tmp_path):
    cfg.using_safe_tensors = True
    net = TinyNet()
    # A parameter whose data is a transposed view: the writer needs contiguous data.
    net.first.weight = nn.Parameter(torch.randn(3, 4).t())
    assert not net.first.weight.is_contiguous()
    tools.tg_save_net(net, str(tmp_path), "net")
    stored = safetensors.torch.load_file(str(tmp_path / "net_tvl.pt"))
    assert set(stored) == set(net.state_dict())
    assert all(torch.equal(stored[k], v) for k, v in net.state_dict().items())
    assert not net.first.weight.is_contiguous()  # only the copy was changed


def test_save_into_existing_folder_and_name_with_subfolder(tools, tmp_path):
    (tmp_path / "sub").mkdir()
    tools.tg_save_net(TinyNet(), str(tmp_path), "sub/net")
    assert sorted(os.listdir(tmp_path)) == ["sub"]
    assert os.listdir(tmp_path / "sub") == ["net_tvl.pt"]


def test_save_failures_propagate_and_leave_what_was_done(tools, tmp_path):
    net = TinyNet()
    del net.tracker_string
    folder = tmp_path / "made"
    with pytest.raises(AttributeError):
        tools.tg_save_net(net, str(folder), "net")
    assert folder.is_dir() and os.listdir(folder) == []

    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("x")
    with pytest.raises(FileExistsError):
        tools.tg_save_net(TinyNet(), str(not_a_dir), "net")


# --- loading and the warning filter ----------------------------------------------------

def _saved(tools, cfg, tmp_path, safe):
    cfg.using_safe_tensors = safe
    source = TinyNet(seed=1)
    tools.tg_save_net(source, str(tmp_path), "net")
    return source


@pytest.mark.parametrize("safe", [False, True])
def test_load_reads_what_save_wrote_and_leaves_filters_as_found(tools, steps, cfg, tmp_path,
                                                                 clean_filters, safe):
    source = _saved(tools, cfg, tmp_path, safe)
    target = TinyNet(seed=2)
    filters_before = warnings.filters[:]
    result = tools.load_net(target, str(tmp_path), "net_tvl")
    assert result is target and steps.calls[-1] == ("load", target)
    assert warnings.filters == filters_before and all(
        a is b for a, b in zip(warnings.filters, filters_before))
    x = torch.randn(5, 3)
    assert torch.equal(target(x), source(x))


def test_load_path_is_folder_slash_name_dot_pt(tools, cfg, tmp_path):
    cfg.using_safe_tensors = True
    net = TinyNet()
    safetensors.torch.save_file(net.state_dict(), str(tmp_path / "plain.pt"))
    target = TinyNet(seed=3)
    tools.load_net(target, str(tmp_path), "plain")
    assert torch.equal(target.first.weight, net.first.weight)
    with pytest.raises(FileNotFoundError):
        tools.load_net(target, str(tmp_path), "plain_tvl")


class FakeTorch:
    """torch with a load whose behaviour the test chooses; records what the
    first filter entry was during each read."""

    def __init__(self, reject_weights_only=False, during_load=None):
        self.device = torch.device
        self.reject_weights_only = reject_weights_only
        self.during_load = during_load
        self.reads = []

    def load(self, path, map_location=None, **kwargs):
        self.reads.append((kwargs, map_location, warnings.filters[0] is NT._IGNORE_ALL_FILTER))
        if self.during_load:
            self.during_load()
        if self.reject_weights_only and "weights_only" in kwargs:
            raise TypeError("load() got an unexpected keyword argument 'weights_only'")
        # A torch that refuses weights_only reads whole objects by default.
        return torch.load(path, map_location=map_location, weights_only=False)


def test_second_attempt_runs_when_the_first_is_refused(tools, cfg, tmp_path, monkeypatch,
                                                       clean_filters):
    source = _saved(tools, cfg, tmp_path, safe=False)
    fake = FakeTorch(reject_weights_only=True)
    monkeypatch.setattr(NT, "torch", fake)
    filters_before = warnings.filters[:]
    target = tools.load_net(TinyNet(seed=4), str(tmp_path), "net_tvl")
    assert [kw for kw, _, _ in fake.reads] == [{"weights_only": False}, {}]
    assert all(loc == torch.device("cpu") for _, loc, _ in fake.reads)
    assert all(silenced for _, _, silenced in fake.reads)  # ignore-all in front during reads
    assert warnings.filters == filters_before
    assert torch.equal(target.second.bias, source.second.bias)


@pytest.mark.parametrize("content, error", [(None, FileNotFoundError),
                                            ("bare state dict", AttributeError)])
def test_failed_load_removes_its_filter_entry(tools, tmp_path, clean_filters, content, error):
    if content:
        torch.save(TinyNet().state_dict(), str(tmp_path / "net.pt"))
    filters_before = warnings.filters[:]
    with pytest.raises(error):
        tools.load_net(TinyNet(), str(tmp_path), "net")
    assert warnings.filters == filters_before


def test_load_removes_its_own_entry_when_another_was_put_in_front(tools, cfg, tmp_path,
                                                                   monkeypatch, clean_filters):
    _saved(tools, cfg, tmp_path, safe=False)
    fake = FakeTorch(during_load=lambda: warnings.filterwarnings("ignore", message="other"))
    monkeypatch.setattr(NT, "torch", fake)
    filters_before = warnings.filters[:]
    tools.load_net(TinyNet(), str(tmp_path), "net_tvl")
    assert warnings.filters[0][0] == "ignore" and warnings.filters[0][1].pattern == "other"
    assert warnings.filters[1:] == filters_before


def test_safetensors_load_does_not_touch_the_filters(tools, cfg, tmp_path, clean_filters):
    _saved(tools, cfg, tmp_path, safe=True)
    filters_before = warnings.filters
    content = filters_before[:]
    tools.load_net(TinyNet(), str(tmp_path), "net_tvl")
    assert warnings.filters is filters_before and warnings.filters == content
    with pytest.raises(FileNotFoundError):
        tools.load_net(TinyNet(), str(tmp_path), "missing")
    assert warnings.filters == content


def test_warning_pair(clean_filters, monkeypatch):
    filters = warnings.filters
    size = len(filters)
    NT.add_future_warning()
    NT.add_future_warning()
    NT.remove_future_warning()
    assert warnings.filters is filters and len(filters) == size + 1
    assert filters[0] is NT._IGNORE_ALL_FILTER
    with warnings.catch_warnings(record=True) as seen:
        warnings.warn("silenced", DeprecationWarning)
        warnings.warn("silenced", UserWarning)
    assert seen == []
    NT.remove_future_warning()
    assert len(filters) == size and NT._IGNORE_ALL_FILTER not in filters

    # remove deletes whatever stands first
    warnings.filterwarnings("ignore", message="mine")
    NT.remove_future_warning()
    assert len(filters) == size

    monkeypatch.setattr(warnings, "filters", [])
    with pytest.raises(IndexError):
        NT.remove_future_warning()


# --- cleaning and counting -------------------------------------------------------------

def test_clean_net_compacts_the_caller_and_returns_a_rebuilt_copy(tools, steps):
    net = TinyNet()
    cleaned = tools.clean_net(net)
    assert steps.names() == ["compact", "copy", "rebuild"]
    assert net.compacted and not hasattr(net, "rebuilt")
    assert cleaned is not net and cleaned.rebuilt
    assert cleaned.tracker_string == "tracker state"


class Shared(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Linear(3, 3)          # 12
        self.b = nn.Linear(3, 3)
        self.b.weight = self.a.weight     # shared: counted once, so b adds 3
        self.register_buffer("ignored", torch.zeros(100))


@pytest.mark.parametrize("make, expected", [(Shared, 12 + 3), (nn.ReLU, 0),
                                            (TinyNet, 16 + 10)])
def test_count_params(tools, steps, make, expected):
    net = make()
    before = [p.data_ptr() for p in net.parameters()]
    assert tools.tg_count_params(net) == expected
    assert steps.names() == ["copy", "compact", "copy", "rebuild"]
    assert steps.calls[0][1] is net and not hasattr(net, "compacted")
    assert [p.data_ptr() for p in net.parameters()] == before


def test_count_params_counts_the_cleaned_form_each_address_once(tools, steps):
    def rebuild(net):
        net.second = nn.Identity()
        base = torch.zeros(10)
        net.whole = nn.Parameter(base)      # starts where `head` starts
        net.head = nn.Parameter(base[:4])   # the later one of the two is counted
        return net
    steps.RB.refresh_net = rebuild
    net = TinyNet()
    assert tools.tg_count_params(net) == 16 + 4
    assert isinstance(net.second, nn.Linear) and not hasattr(net, "whole")


def test_count_training_params_counts_a_copy_as_it_is(tools, steps, cfg):
    cfg.count_training_params = True
    net = TinyNet()
    assert tools.tg_count_params(net) == 26
    assert steps.names() == ["copy"] and steps.calls[0][1] is net


# --- listing ---------------------------------------------------------------------------

def _lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("trainable", [True, False])
def test_listing_of_a_sequential_container(capsys, trainable):
    seq = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2))
    seq.requires_grad_(trainable)
    assert NT.debug_print_grad_modules(seq, 0, "") is None
    digit = "1" if trainable else "0"
    assert _lines(capsys) == [f": has req grads: {digit}", f".0: has req grads: {digit}",
                              f".1: has req grads: {digit}"]


class Holder(nn.Module):
    def __init__(self):
        super().__init__()
        self.seq = nn.Sequential(nn.ReLU(), nn.Linear(2, 2))
        self.also = self.seq[1]           # reachable under two names: listed twice

    @property
    def broken(self):
        raise RuntimeError("property fails")


def test_listing_of_attributes_containers_and_failing_properties(capsys):
    NT.debug_print_grad_modules(Holder(), 0, "root")
    assert _lines(capsys) == ["root: has req grads: 1", "root.also: has req grads: 1",
                              "root.seq: has req grads: 1", "root.seq.0: has req grads: 0",
                              "root.seq.1: has req grads: 1"]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_listing_lets_an_interrupt_in_an_attribute_read_through(capsys, interrupt):
    class Interrupted(nn.Module):
        @property
        def aaa_first(self):
            raise interrupt

    net = Interrupted()
    net.child = nn.Linear(1, 1)
    with pytest.raises(interrupt):
        NT.debug_print_grad_modules(net, 0, "")
    assert _lines(capsys) == [": has req grads: 1"]


def test_listing_skips_self_references_and_stops_on_cycles(capsys):
    a, b = nn.Module(), nn.Module()
    a.me = a
    a.child = b
    b.back = a
    b.leaf = nn.Linear(1, 1)
    b.loop = nn.Sequential(nn.ReLU())
    b.loop.append(b.loop)
    b.loop.append(b)
    NT.debug_print_grad_modules(a, 0, "")
    assert _lines(capsys) == [": has req grads: 1", ".child: has req grads: 1",
                              ".child.leaf: has req grads: 1", ".child.loop: has req grads: 1",
                              ".child.loop.0: has req grads: 0"]
    NT.debug_print_grad_modules(b, 0, "b")  # the walk keeps no state between calls
    assert _lines(capsys)[:3] == ["b: has req grads: 1", "b.back: has req grads: 1",
                                  "b.leaf: has req grads: 1"]


def test_listing_passes_depth_and_reports_host_errors(capsys, monkeypatch):
    seen = []
    original = NT.debug_print_grad_modules
    monkeypatch.setattr(NT, "debug_print_grad_modules",
                        lambda net, depth, name: (seen.append((depth, name)),
                                                  original(net, depth, name))[1])
    NT.debug_print_grad_modules(nn.Sequential(nn.Sequential(nn.ReLU())), 2.5, "")
    assert seen == [(2.5, ""), (3.5, ".0"), (4.5, ".0.0")]
    monkeypatch.undo()

    with pytest.raises(TypeError):
        NT.debug_print_grad_modules(nn.Sequential(nn.ReLU()), 0, 7)
    assert _lines(capsys)[-1] == "7: has req grads: 0"
    with pytest.raises(TypeError):
        NT.debug_print_grad_modules(nn.Sequential(nn.ReLU()), "0", "")


def test_listing_of_a_chain_deeper_than_the_recursion_limit_raises(monkeypatch):
    monkeypatch.setattr(NT, "check_requires_grad", lambda module: False)
    top = node = nn.Module()
    for _ in range(sys.getrecursionlimit() + 10):
        node.next = nn.Module()
        node = node.next
    with pytest.raises(RecursionError):
        NT.debug_print_grad_modules(top, 0, "")


@pytest.mark.parametrize("make, expected", [
    (nn.ReLU, False),
    (lambda: nn.Linear(2, 2).requires_grad_(False), False),
    (lambda: nn.Sequential(nn.ReLU(), nn.Sequential(nn.Linear(1, 1))), True),
])
def test_check_requires_grad(make, expected):
    assert NT.check_requires_grad(make()) is expected


# --- round trips of a wrapped network through a fresh interpreter -----------------------

LOAD_IN_FRESH_PROCESS = textwrap.dedent("""
    import sys, torch
    import torvelcore.globals_torvelcore as GTL
    import torvelgrad.tg_nettools as NT
    from nettools_support import wrapped_model
    folder, safe = sys.argv[1], sys.argv[2] == "1"
    GTL.cfg.set_using_safe_tensors(safe)
    fresh = NT.clean_net(wrapped_model(seed=7))
    loaded = NT.load_net(fresh, folder, "net_tvl")
    expected = torch.load(folder + "/expected.pt")
    with torch.no_grad():
        assert torch.equal(loaded(expected["x"]), expected["y"]), "outputs differ"
    print(type(loaded[0]).__name__, NT.tg_count_params(loaded))
""")


@pytest.mark.parametrize("safe", [False, True])
def test_round_trip_of_a_wrapped_network_in_a_fresh_process(tmp_path, monkeypatch, safe):
    import torvelcore.globals_torvelcore as GTL
    import torvelcore.utils_torvelcore as UTL

    monkeypatch.delenv("RANK", raising=False)
    monkeypatch.setattr(GTL.cfg, "using_safe_tensors", safe)
    net = wrapped_model(seed=1)
    NT.tg_save_net(net, str(tmp_path), "net")
    assert type(net[0]).__name__ == "TVLNeuronModule" and net.tracker_string

    cleaned = NT.clean_net(UTL.deep_copy_tvl(net))
    x = torch.randn(6, 3)
    with torch.no_grad():
        y = cleaned(x)
        assert torch.allclose(y, net(x), atol=1e-5)  # compaction keeps what the network computes
    torch.save({"x": x, "y": y}, str(tmp_path / "expected.pt"))
    if not safe:
        stored = torch.load(str(tmp_path / "net_tvl.pt"), weights_only=False)
        assert [type(m).__name__ for m in stored.children()] == [
            "TVLModulePyThread", "ReLU", "TVLModulePyThread"]
        assert not hasattr(stored, "tracker_string")

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, STANDIN]))
    done = subprocess.run([sys.executable, "-P", "-c", LOAD_IN_FRESH_PROCESS, str(tmp_path),
                           "1" if safe else "0"], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["TVLModulePyThread", str(NT.tg_count_params(net))]
