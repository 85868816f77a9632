"""The block layer's and the threaded module's combination with values of the
wrong kind, tensor subclasses, skip entries that are not tensors, and worker
threads that die of an interrupt. Each probe runs in a fresh interpreter, so
that a crash is one failed case."""
import textwrap

import pytest
import torch

from probe_support import assert_probe, preloading

PRELUDE = """
import pdb, threading
import torch, torch.nn as nn
import torvelcore.globals_torvelcore as GTL
from torvelgrad import tg_compact as C, tg_rebuild as R
pdb.set_trace = lambda *a, **k: None
torch.manual_seed(0)
x = torch.randn(2, 4)

class Out(nn.Module):
    def __init__(self, make):
        super().__init__()
        self.make = make
    def forward(self, x):
        return self.make(x)

def block(*makes):
    n = len(makes)
    d2d = nn.ParameterList([nn.Parameter(torch.randn(i, 4)) for i in range(n - 1)])
    top = nn.ParameterList([nn.Parameter(torch.randn(n - 1, 4))])
    return C.TVLLayer(nn.Sequential(*[Out(m) for m in makes]), [None] * n, top, d2d,
                      torch.tensor(1), torch.tensor([0]), [1, -1])

def raised(fn):
    try:
        fn()
    except BaseException as e:
        return e
    raise AssertionError("nothing raised")

def host_error(e, kind):
    assert type(e) is kind and "Unable to cast" not in str(e), repr(e)

class Logged(torch.Tensor):
    log = []
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.log.append(getattr(func, "__name__", repr(func)))
        return super().__torch_function__(func, types, args, kwargs or {})

def logged(w):
    return lambda x: (x * w).as_subclass(Logged)

def plain(w):
    return lambda x: x * w

def combine(outs, rows, activation):
    # The combination with the host's own operations.
    n = len(outs)
    for o in range(n):
        cur = outs[o]
        for i in range(o):
            cur.add_(rows(o, i).to(cur.device) * outs[i])
        if o < n - 1:
            cur = activation(cur)
        outs[o] = cur
    return cur

def same_log(run, reference):
    Logged.log = []
    got = run()
    got_log, Logged.log = Logged.log, []
    want = reference()
    assert got_log == Logged.log and "add_" in got_log, (got_log, Logged.log)
    assert torch.equal(got.as_subclass(torch.Tensor), want.as_subclass(torch.Tensor))
"""

CASES = {
    "block combination, tuple output": """
        host_error(raised(lambda: block(plain(2), lambda x: (x, x))(x)), AttributeError)
        host_error(raised(lambda: block(lambda x: (x, x), plain(2))(x)), TypeError)
        assert type(block(lambda x: (x, x))(x)) is tuple  # one layer: nothing combined
    """,
    "threaded combination, tuple output": """
        for mode in (False, True):
            R.doing_threading = mode
            host_error(raised(lambda: R.TVLModulePyThread(block(plain(2), lambda x: (x, x)))(x)),
                       AttributeError)
            host_error(raised(lambda: R.TVLModulePyThread(block(lambda x: (x, x), plain(2)))(x)), TypeError)
    """,
    "nested-list and empty skip entries": """
        import numpy as np
        def made(d2d_entries, top_entry):
            d2d, top = nn.ParameterList(), nn.ParameterList()
            for e in d2d_entries:
                d2d.append(e)
            top.append(top_entry)
            np.random.seed(5)
            return C.TVLLayer(nn.Sequential(nn.Linear(3, 3), nn.Linear(3, 3)), [None, None], top, d2d,
                              torch.tensor(1), torch.tensor([0]), [1, -1]).skip_weights.detach()
        # nested lists read as the tensors of the same values
        as_lists = made([[[0.5, 0.25, 1.0]]], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        as_tensors = made([torch.tensor([[0.5, 0.25, 1.0]])], torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
        assert torch.equal(as_lists, as_tensors)
        # ragged rows: zeros after a short row, K from the longest
        w = made([[[0.5]]], [[1.0, 2.0, 3.0], [4.0]])
        assert w.shape == (2, 2, 3) and w[0, 0].tolist() == [0.5, 0.0, 0.0] and w[1, 1].tolist() == [4.0, 0.0, 0.0]
        # an empty one-dimensional entry has no rows: both rows of entry 0 are filled
        w = made([torch.empty(0)], torch.tensor([[1.0, 2.0], [3.0, 4.0]]))
        assert w[1].tolist() == [[1.0, 2.0], [3.0, 4.0]] and (w[0] != 0).all()
        # what the host's iteration and float() refuse
        host_error(raised(lambda: made([[[[1.0]]]], [[1.0]])), TypeError)
        host_error(raised(lambda: made([5.0], [[1.0]])), TypeError)
        host_error(raised(lambda: made([[["1.0"]]], [[1.0]])), TypeError)
        host_error(raised(lambda: made([[[torch.ones(2)]]], [[1.0]])), ValueError)
    """,
    "tensor subclass, threaded combination": """
        R.doing_threading = False
        t = R.TVLModulePyThread(block(plain(2), logged(3), plain(4)))
        f = GTL.cfg.get_tvl_forward_function()
        def reference():
            outs = [t.layer_array[c](x) for c in range(2)] + [t.layer_array[2].forward(x)]
            return combine(outs, lambda o, i: t.skip_weights[o][i, :].view(t.view_tuple.tolist()), f)
        with torch.no_grad():
            same_log(lambda: t(x), reference)
        same_log(lambda: t(x), reference)
    """,
    "tensor subclass, block combination": """
        b = block(logged(2), plain(3), logged(4))
        def reference():
            outs = [b.layer_array[c](x) for c in range(3)]
            return combine(outs, lambda o, i: b.skip_weights[o][i, :], b.internal_nonlinearity)
        with torch.no_grad():
            same_log(lambda: b(x), reference)
    """,
    "KeyboardInterrupt in a worker outranks an ordinary error": """
        unhandled = []
        threading.excepthook = unhandled.append
        stop = KeyboardInterrupt("stop")
        def fail(e):
            def make(x):
                raise e
            return make
        R.doing_threading = True
        t = R.TVLModulePyThread(block(fail(ValueError("ordinary")), fail(stop), plain(2)))
        assert raised(lambda: t(x)) is stop and unhandled == []
    """,
    "SystemExit in the main module's worker": """
        unhandled = []
        threading.excepthook = unhandled.append
        leave = SystemExit(3)
        def make(x):
            raise leave
        R.doing_threading = True
        e = raised(lambda: R.TVLModulePyThread(block(plain(2), make))(x))
        assert e is leave and e.code == 3 and unhandled == []
    """,
}


@pytest.mark.parametrize("name", list(CASES))
def test_probe(name):
    assert_probe(PRELUDE + textwrap.dedent(CASES[name]) + "\nprint('ok')\n", expect_stdout="ok")


POOLS = """
    import os, time
    # quantized operators run on a process-wide pool of their own
    torch.backends.quantized.engine = "qnnpack"
    linear = torch.ao.nn.quantized.dynamic.Linear(256, 256)
    big = torch.randn(256, 256)
    def tasks():
        # the process's threads: a pool rebuilt at the same size has new ones
        return set(os.listdir("/proc/self/task"))
    def work():
        linear(big)
        big @ big
    def settled(want):
        # the threads of a call's workers end shortly after them
        deadline = time.monotonic() + 10
        while tasks() != want and time.monotonic() < deadline:
            time.sleep(0.01)
        return tasks()
    R.doing_threading = True
    def fails(x):
        raise ValueError("entry")
    with torch.no_grad():
        work()
        base = tasks()
        for makes in ((plain(2), plain(3), plain(4)), (plain(2), fails, plain(4))):
            try:
                R.TVLModulePyThread(block(*makes))(torch.randn(64, 4))
            except ValueError:
                pass
            work()
            assert settled(base) == base, (base, tasks())
    print("ok")
"""


@pytest.mark.parametrize("count", [None, 3], ids=["torch's default", "a set count"])
def test_the_thread_pools_keep_their_threads(count):
    """Threaded calls, normal and failing, leave the process with the very
    threads it had: the quantized operators' pool and the OpenMP team are
    neither resized nor rebuilt. A count, when set, is set first: a pool that
    shrinks lets its spare threads go in their own time."""
    code = PRELUDE + (f"torch.set_num_threads({count})\n" if count else "") + textwrap.dedent(POOLS)
    assert_probe(code, expect_stdout="ok")


SHARES = """
    import ctypes, os, re
    # The OpenMP runtime that torch's calls reach: the preloaded one where
    # there is one, else the one runtime loaded.
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if re.search(r"/lib[gi]?omp[0-9]*\\.so", line)}
    preloaded = os.environ.get("PRELOADED_OPENMP")
    assert preloaded or len(loaded) == 1, loaded
    runtime = ctypes.CDLL(preloaded or loaded.pop())
    seen = []
    def record(x):
        # the count a kernel that starts a team gets, and torch's own view
        seen.append((runtime.omp_get_max_threads(), torch.get_num_threads()))
        return x + 1
    def fails(x):
        record(x)
        raise ValueError("entry")
    def started_later():
        got = []
        t = threading.Thread(target=lambda: got.append(torch.get_num_threads()))
        t.start()
        t.join()
        return got[0]
    def shares(count, workers):
        # the caller's count split between the workers, one each when there are more workers
        return sorted([count // workers + (i < count % workers) for i in range(workers)]
                      if workers < count else [1] * workers)
    R.doing_threading = True
    ok = R.TVLModulePyThread(block(record, record, record))
    failing = R.TVLModulePyThread(block(record, fails, record))
    default = started_later()  # the count a process that never set one gives its threads
    for caller in (None, 6, 7, 2, 1):
        if caller is not None:
            torch.set_num_threads(caller)
        count = torch.get_num_threads()
        later = default if caller is None else caller
        for t, workers in ((ok, 3), (failing, 3)):
            seen.clear()
            try:
                t(x)
            except ValueError:
                assert t is failing
            assert sorted(s for s, _ in seen) == shares(count, workers), (caller, seen)
            assert all(s == n for s, n in seen), seen
            assert torch.get_num_threads() == count and started_later() == later, (caller, later)
    print("ok")
"""


def other_openmp_runtime():
    """An OpenMP runtime other than the GNU one that both torches load."""
    import ctypes.util

    return ctypes.util.find_library("omp") or ctypes.util.find_library("iomp5")


@pytest.mark.parametrize("preload", [False, True], ids=["torch's runtime", "another runtime preloaded"])
def test_workers_share_the_callers_intra_op_threads(preload):
    """Each worker runs on its share of the caller's count, set for itself
    alone in the runtime torch's calls reach; threads started later and the
    caller keep their counts."""
    env = None
    if preload:
        runtime = other_openmp_runtime()
        if runtime is None:
            pytest.skip("no OpenMP runtime other than GNU's is installed (Debian's libomp5 is one)")
        env = {"LD_PRELOAD": preloading(runtime), "PRELOADED_OPENMP": runtime}
    assert_probe(PRELUDE + textwrap.dedent(SHARES), expect_stdout="ok", env=env)


@pytest.mark.parametrize("count", [2, 4])
def test_quantized_block_after_a_set_count(count):
    """Threaded calls of a block whose entries run on the pool of quantized
    operators, after torch.set_num_threads: no worker may rebuild that pool
    while a sibling runs on it (which never returns). The probe's time limit
    turns a hang into a failure."""
    if "qnnpack" not in torch.backends.quantized.supported_engines:
        pytest.skip("this torch has no qnnpack engine")
    code = PRELUDE + textwrap.dedent(f"""
        torch.set_num_threads({count})
        torch.backends.quantized.engine = "qnnpack"
        linears = [torch.ao.nn.quantized.dynamic.Linear(256, 256) for _ in range(5)]
        d2d = nn.ParameterList([nn.Parameter(torch.randn(i, 256)) for i in range(4)])
        top = nn.ParameterList([nn.Parameter(torch.randn(4, 256))])
        t = R.TVLModulePyThread(C.TVLLayer(nn.Sequential(*linears), [None] * 5, top, d2d,
                                           torch.tensor(1), torch.tensor([0]), [1, -1]))
        inputs = torch.randn(64, 256)
        with torch.no_grad():
            R.doing_threading = False
            inline = t(inputs)
            R.doing_threading = True
            for _ in range(100):
                assert torch.equal(t(inputs), inline)
        assert torch.get_num_threads() == {count}
        print("ok")
    """)
    assert_probe(code, expect_stdout="ok", timeout=90)
