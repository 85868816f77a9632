"""Hardening probes, each in a fresh interpreter: failed saves keep the old
file, interrupts pass through the load, import errors are the host's own,
a re-import keeps the old functions working, counts and pairs of the wrong
kind raise the host's errors, printing follows print(), and the stand-in
imports in any order."""
import itertools

import pytest

from probe_support import assert_probe

# A wrapped network in dendrite training, for the probes that need one.
TRAINING_NET = """
    import torch
    import torvelcore.globals_torvelcore as GTL, torvelcore.utils_torvelcore as UTL
    import torvelgrad.tg_dendrites as TG
    net = UTL.wrap_network(torch.nn.Linear(2, 3))
    UTL.switch_to_dendrite_mode(net)
    dm = net.dendrite_module
"""

FAILED_SAVE_KEEPS_THE_OLD_FILE = """
    import os, tempfile, torch, torvelgrad.tg_nettools as NT
    from nettools_support import Config, Steps, TinyNet, use_stand_ins
    folder = tempfile.mkdtemp()
    target = os.path.join(folder, "net_tvl.pt")
    real_save_file = NT.save_file

    def save_then_interrupt(state, path):
        real_save_file(state, path)
        raise KeyboardInterrupt

    class Unpicklable(TinyNet):
        def __init__(self):
            super().__init__()
            self.hook = lambda: None   # pickle fails half way through the write

    for safe, bad_net, error in [(False, Unpicklable(), Exception),
                                 (True, TinyNet(seed=1), KeyboardInterrupt)]:
        steps, cfg = Steps(), Config(using_safe_tensors=safe)
        use_stand_ins(NT, steps, cfg)
        NT.save_file = real_save_file
        NT.tg_save_net(TinyNet(), folder, "net")
        before = open(target, "rb").read()
        if safe:
            NT.save_file = save_then_interrupt
        try:
            NT.tg_save_net(bad_net, folder, "net")
            raise AssertionError("the save did not fail")
        except error:
            pass
        assert open(target, "rb").read() == before, safe
        assert os.listdir(folder) == ["net_tvl.pt"], os.listdir(folder)
    print("ok")
"""

INTERRUPT_IN_THE_FIRST_LOAD_ATTEMPT = """
    import types, warnings, torch, torvelgrad.tg_nettools as NT
    from nettools_support import Config, Steps, TinyNet, use_stand_ins
    use_stand_ins(NT, Steps(), Config(using_safe_tensors=False))
    for interrupt in (KeyboardInterrupt, SystemExit):
        calls = []
        def load(*args, **kwargs):
            calls.append(kwargs)
            raise interrupt()
        NT.torch = types.SimpleNamespace(load=load, device=torch.device)
        before = list(warnings.filters)
        try:
            NT.load_net(TinyNet(), "/nonexistent", "net")
            raise AssertionError("the interrupt was swallowed")
        except interrupt:
            pass
        assert len(calls) == 1 and calls[0]["weights_only"] is False, calls
        assert warnings.filters == before
    print("ok")
"""

# Without the stand-in on the path, torvelcore cannot be found.
IMPORT_WITHOUT_TORVELCORE = """
    import sys
    sys.path[:] = [p for p in sys.path if "standin" not in p]
    name = "torvelgrad.{module}"
    try:
        __import__(name)
        raise AssertionError("imported without torvelcore")
    except ModuleNotFoundError as e:
        assert type(e) is ModuleNotFoundError and e.name == "torvelcore", repr(e)
        assert e.__cause__ is None and e.__context__ is None, repr(e.__cause__)
    assert name not in sys.modules
    print("ok")
"""

GETTER_ERROR_AT_IMPORT = """
    import sys
    import torvelcore.globals_torvelcore as GTL
    def broken():
        raise ValueError("no such setting")
    GTL.cfg.get_doing_thing = broken
    try:
        import torvelgrad.tg_dendrites
        raise AssertionError("the getter's error was lost")
    except ValueError as e:
        assert str(e) == "no such setting" and e.__cause__ is None
    assert "torvelgrad.tg_dendrites" not in sys.modules
    del GTL.cfg.get_doing_thing          # a second import after the fix works
    import torvelgrad.tg_dendrites as TG
    assert TG.NON_LIVE_SKIP_VALUES == ["normal_pass_average_d"]
    print("ok")
"""

REIMPORT_KEEPS_OLD_FUNCTIONS_WORKING = """
    import gc, importlib, sys, types
    import torvelcore.modules_torvelcore
    for name in ("torvelgrad.tg_nettools", "torvelgrad.tg_dendrites"):
        old = importlib.import_module(name)
        del sys.modules[name]
        gc.collect()
        litter = [{"x": i} for i in range(10000)]   # reuse what a freed namespace held
        new = importlib.import_module(name)
        assert new is old and sys.modules[name] is old
    NT = sys.modules["torvelgrad.tg_nettools"]
    NT.warnings = types.SimpleNamespace(filters=[])
    NT.add_future_warning()
    assert NT.warnings.filters == [NT._IGNORE_ALL_FILTER]
    TG = sys.modules["torvelgrad.tg_dendrites"]
    def own_getter():
        raise LookupError("read from the module's own GTL")
    TG.GTL = types.SimpleNamespace(cfg=types.SimpleNamespace(get_verbose=own_getter))
    try:
        TG.set_tg_mode(object(), "n")
        raise AssertionError("the function did not read its module's GTL")
    except LookupError:
        pass
    print("ok")
"""

CANDIDATE_COUNT_OF_THE_WRONG_KIND = TRAINING_NET + """
    grad = torch.ones(4, 3)
    calls = {
        "forward": lambda: TG.forward_candidates(dm, [1, -1], [], torch.ones(4, 2)),
        "hook": lambda: TG.filter_backward_tg(grad, dm.dendrite_values),
    }
    for count, error in [(10**30, OverflowError), ("2", TypeError), (2.0, TypeError),
                         (None, TypeError)]:
        GTL.cfg.set_global_candidates(count)
        for what, call in calls.items():
            try:
                call()
                raise AssertionError((what, count))
            except error as e:
                assert "Unable to cast" not in str(e), (what, count, e)
    # A negative count runs no slot, as range() would.
    GTL.cfg.set_global_candidates(-10**30)
    assert calls["forward"]() == ({}, {}, {}) and calls["hook"]() is None
    assert dm.dendrite_values[0].current_parent_d == [[]]
    print("ok")
"""

PRINTING_FOLLOWS_PRINT = TRAINING_NET + """
    import io, sys
    import torvelgrad.tg_nettools as NT
    GTL.cfg.set_verbose(True)
    captured = io.StringIO()
    sys.stdout = captured
    TG.set_tg_mode(dm, "n")
    NT.debug_print_grad_modules(torch.nn.Linear(1, 1), 0, "top")
    sys.stdout = None
    TG.set_tg_mode(dm, "n")
    NT.debug_print_grad_modules(torch.nn.Linear(1, 1), 0, "top")
    sys.stdout = sys.__stdout__
    assert captured.getvalue().splitlines() == [
        "so calling all the things to add to layers", "top: has req grads: 1"], captured.getvalue()
    print("ok")
"""

IMPORT_ORDER = """
    import torvelcore.globals_torvelcore as GTL
    GTL.cfg.set_doing_thing(1)
    {imports}
    import torch, torvelcore.utils_torvelcore as UTL
    net = UTL.wrap_network(torch.nn.Linear(2, 3))
    tracker = net.dendrite_module.dendrite_values[0]
    tracker.normal_pass_max_mean_act.fill_(2.0)
    UTL.switch_to_dendrite_mode(net)
    assert tracker.parent_max_mean_act.item() == 2.0
    print("ok")
"""

SET_PARAMETERS_UNPACKS_PAIRS = """
    import torch, torvelcore.modules_torvelcore, torvelgrad.tg_dendrites as TG

    class Listed:
        def __init__(self, items):
            self.items = items
        def named_parameters(self):
            return iter(self.items)

    p, q = torch.nn.Parameter(torch.ones(1)), torch.nn.Parameter(torch.ones(1))
    TG.set_parameters(Listed([["w", p], iter(("v", q))]), "neuron")
    assert p.parameter_type == q.parameter_type == "neuron"
    for item, error, message in [
            (5, TypeError, "cannot unpack non-iterable int object"),
            (("w",), ValueError, "not enough values to unpack (expected 2, got 1)"),
            (("w", p, 1), ValueError, "too many values to unpack (expected 2)"),
            ("wp", AttributeError, "'str' object has no attribute 'parameter_type'")]:
        try:
            TG.set_parameters(Listed([item]), "x")
        except Exception as e:
            assert type(e) is error and str(e) == message, (item, repr(e))
        else:
            raise AssertionError(item)
    print("ok")
"""

ORDERS = list(itertools.permutations(
    ["torvelcore.modules_torvelcore", "torvelcore.utils_torvelcore", "torvelgrad.tg_dendrites"]))

PROBES = [
    pytest.param(FAILED_SAVE_KEEPS_THE_OLD_FILE, id="failed-save-keeps-old-file"),
    pytest.param(INTERRUPT_IN_THE_FIRST_LOAD_ATTEMPT, id="interrupt-in-first-load-attempt"),
    *[pytest.param(IMPORT_WITHOUT_TORVELCORE.replace("{module}", module), id=f"import-error-{module}")
      for module in ("tg_dendrites", "tg_rebuild", "tg_compact", "tg_nettools")],
    pytest.param(GETTER_ERROR_AT_IMPORT, id="getter-error-at-import"),
    pytest.param(REIMPORT_KEEPS_OLD_FUNCTIONS_WORKING, id="reimport"),
    pytest.param(CANDIDATE_COUNT_OF_THE_WRONG_KIND, id="candidate-count-of-wrong-kind"),
    pytest.param(PRINTING_FOLLOWS_PRINT, id="printing-follows-print"),
    *[pytest.param(IMPORT_ORDER.replace("{imports}", "; ".join(f"import {m}" for m in order)),
                   id="import-order-" + "-".join(m.split(".")[1] for m in order))
      for order in ORDERS],
    pytest.param(SET_PARAMETERS_UNPACKS_PAIRS, id="set-parameters-unpacks"),
]


@pytest.mark.parametrize("code", PROBES)
def test_probe(code):
    assert_probe(code, expect_stdout="ok")
