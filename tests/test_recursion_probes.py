"""Recursion in the compiled walks: deep or self-containing input ends in the
host's RecursionError at its limit, a limit raised past what the C stack holds
never crashes the interpreter, and depths the host allows are walked to the
end. Each probe runs in a fresh interpreter (a crash is one failed case) and
prints "ok" as its last line when every check in it held."""
import pytest

from probe_support import assert_probe

# A chain of modules, each holding the next in its attribute `next`; its
# __dir__ lists only that attribute, so a walk's cost is its depth alone.
CHAIN = """
import torch.nn as nn

class Link(nn.Module):
    def __dir__(self):
        return ["next"]

def chain(levels, bottom=None):
    top = node = Link()
    for _ in range(levels - 1):
        node.next = Link()
        node = node.next
    if bottom is not None:
        node.next = bottom
    return top

def bottom_of(top):
    while "next" in top._modules:
        top = top.next
    return top
"""

PROBES = {
    "self_containing_input": """
        import torch
        from torvelgrad import tg_dendrites as D
        from torvelcore import globals_torvelcore as GTL

        l = []; l.append(l)
        d = {}; d["d"] = d
        inner = []; t = (inner,); inner.append(t)
        for value in (l, d, t):
            try:
                D.killer_recursive(value, True)
            except RecursionError:
                pass
            else:
                raise AssertionError(f"no RecursionError for {type(value)}")
        GTL.cfg.set_dendrite_graph_mode(True)
        try:
            D.preprocess_tg(l)
        except RecursionError:
            pass
        else:
            raise AssertionError("preprocess_tg walked a list holding itself")
        # Nothing is left counted once the error has passed.
        assert D.killer_recursive([[torch.ones(1)]], False)[1] == torch.device("cpu")
        print("ok")
    """,
    "deep_nesting_at_the_default_limit": """
        import sys
        from torvelgrad import tg_dendrites as D

        assert sys.getrecursionlimit() == 1000
        l = []
        for _ in range(50_000):
            l = [l]
        try:
            D.killer_recursive(l, True)
        except RecursionError as e:
            assert "maximum recursion depth exceeded" in str(e)
        else:
            raise AssertionError("walked 50,000 levels under a limit of 1000")
        shallow = [5]
        for _ in range(900):
            shallow = [shallow]
        assert D.killer_recursive(shallow, True)[0] is shallow
        print("ok")
    """,
    "raised_limit_on_the_main_thread": CHAIN + """
import sys, io, contextlib
import torch
from torvelgrad import tg_dendrites as D, tg_nettools as NT, tg_rebuild as R, tg_compact as C

sys.setrecursionlimit(10**6)
# Deeper than any C stack could hold one call frame per level.
x = torch.ones(2, requires_grad=True)
nested = [x]
for _ in range(300_000):
    nested = [nested]
walked, device = D.killer_recursive(nested, True)
assert walked is nested and device == torch.device("cpu")
inner = walked
while isinstance(inner[0], list):
    inner = inner[0]
assert inner[0] is not x and not inner[0].requires_grad

# A walk re-entered through Python code at every level (a user's wrapper in
# place of the module function) stops before the C stack runs out.
NT.check_requires_grad = lambda module: False
net = chain(100_000)
for module, name, run in ((NT, "debug_print_grad_modules", lambda: NT.debug_print_grad_modules(net, 0, "")),
                          (R, "refresh_tvl", lambda: R.refresh_net(net)),
                          (C, "optimize_module", lambda: C.blockwise_network(net))):
    original = getattr(module, name)
    setattr(module, name, lambda *args, original=original: original(*args))
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            run()
    except RecursionError:
        pass
    else:
        raise AssertionError(name + " walked 100,000 levels through the C stack")
    setattr(module, name, original)
print("ok")
""",
    "raised_limit_on_a_thread_with_a_small_stack": CHAIN + """
import sys, threading, io, contextlib
from torvelgrad import tg_dendrites as D, tg_nettools as NT

sys.setrecursionlimit(10**6)
NT.check_requires_grad = lambda module: False
original = NT.debug_print_grad_modules
NT.debug_print_grad_modules = lambda *args: original(*args)
outcome = []

def work():
    nested = []
    for _ in range(100_000):
        nested = [nested]
    outcome.append(D.killer_recursive(nested, True)[0] is nested)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            NT.debug_print_grad_modules(chain(20_000), 0, "")
    except RecursionError:
        outcome.append("RecursionError")

threading.stack_size(256 * 1024)
thread = threading.Thread(target=work)
thread.start()
thread.join()
assert outcome == [True, "RecursionError"], outcome
print("ok")
""",
    "ten_thousand_levels_under_a_limit_of_fifty_thousand": CHAIN + """
import sys, io, contextlib, types
import torch.nn as nn
from torvelgrad import tg_nettools as NT, tg_rebuild as R, tg_compact as C

sys.setrecursionlimit(50_000)

class TVLLayer(nn.Module):
    pass

R.make_module = lambda module: nn.Identity()
net = chain(10_000, TVLLayer())
assert R.refresh_net(net) is net
assert type(bottom_of(net)) is nn.Identity

class Neuron(nn.Module):
    pass

C.TL = types.SimpleNamespace(TVLNeuronModule=Neuron)
C.convert_to_tvl_layer_block = lambda module: nn.Identity()
net = chain(10_000, Neuron())
assert C.blockwise_network(net) is net
assert type(bottom_of(net)) is nn.Identity

NT.check_requires_grad = lambda module: False
printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    NT.debug_print_grad_modules(chain(10_000), 0, "")
lines = printed.getvalue().splitlines()
assert len(lines) == 10_000 and lines[-1] == ".next" * 9_999 + ": has req grads: 0"
print("ok")
""",
    "killing_flag_asked_per_tensor": """
        import torch
        from torvelgrad import tg_dendrites as D

        assert D.killer_recursive(5, torch.tensor([1, 2])) == (5, None)

        class Flag:
            asked = 0
            def __bool__(self):
                Flag.asked += 1
                return True

        flag = Flag()
        a, b, c = torch.ones(1), torch.ones(2), torch.ones(3)
        walked, _ = D.killer_recursive([a, (b, 3), {"k": c}, "text", []], flag)
        assert Flag.asked == 3
        assert walked[0] is not a and walked[1][0] is not b and walked[2]["k"] is not c
        D.killer_recursive([1, (2,), {"k": "v"}], flag)
        assert Flag.asked == 3
        print("ok")
    """,
    "compaction_adds_to_depth_only_going_down": """
        import torch.nn as nn
        from torvelgrad import tg_compact as C

        leaf = nn.ReLU()
        depth = object()
        assert C.optimize_module(leaf, depth, "", []) is leaf
        try:
            C.optimize_module(nn.Sequential(nn.ReLU()), depth, "", [])
        except TypeError as e:
            assert "unsupported operand" in str(e)
        else:
            raise AssertionError("depth + 1 did not raise when the walk went down")
        print("ok")
    """,
}


@pytest.mark.parametrize("name", sorted(PROBES))
def test_probe(name):
    assert_probe(PROBES[name], expect_stdout="ok", timeout=300)
