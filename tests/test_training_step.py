"""The candidate training step of tg_dendrites: forward pass, neuron-error
capture, candidate loss and gradient step, running statistics, best scores."""
import contextlib
import os
import subprocess
import sys
import textwrap

import pytest
import torch
from torch import nn
from torch.utils._python_dispatch import TorchDispatchMode

import step_fakes as sf
from step_fakes import plain_step
from torvelgrad import tg_dendrites as tgd


@pytest.fixture
def gtl(monkeypatch):
    """A fresh configuration, seen by the compiled module and the plain form."""
    g = sf.fake_gtl()
    monkeypatch.setattr(tgd, "GTL", g)
    monkeypatch.setattr(plain_step, "GTL", g)
    return g


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------------------
# The whole step against its plain-Python form, to the last bit.

@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("slots,dendrites", [(1, 0), (1, 2), (2, 0), (2, 2)])
def test_full_steps_match_plain_form_bitwise(gtl, kind, slots, dendrites):
    gtl.cfg.values.update(global_candidates=slots, initial_correlation_batches=3)
    ours, plain = sf.make_module(kind, slots, dendrites), None
    plain = sf.clone_case(ours)
    for _ in range(7):  # three exact-mean steps, then moving averages
        sf.full_cycle(tgd, ours)
        sf.full_cycle(plain_step, plain)
    for t_ours, t_plain in zip(ours.dm.dendrite_values, plain.dm.dendrite_values):
        a, b = sf.tracker_state(t_ours), sf.tracker_state(t_plain)
        assert [k for k in a if not torch.equal(a[k], b[k])] == []
    assert ours.dm.dendrite_values[0].initialized.item() == 3
    assert ours.dm.dendrite_values[0].prev_dendrite_candidate_correlation.abs().sum() > 0
    assert ours.dm.candidate_module[0].weight.grad is not None
    ours_params = [p for m in ours.dm.candidate_module for p in m.parameters()] + ours.dm.dendrites_to_candidates
    plain_params = [p for m in plain.dm.candidate_module for p in m.parameters()] + plain.dm.dendrites_to_candidates
    for p, q in zip(ours_params, plain_params):
        assert (p.grad is None and q.grad is None) or torch.equal(p.grad, q.grad)


def double_everything(case):
    case.dm.candidate_module = [m.double() for m in case.dm.candidate_module]
    case.main.double()
    case.dendrite_layers = [m.double() for m in case.dendrite_layers]
    case.dm.dendrites_to_candidates = [nn.Parameter(w.detach().double()) for w in case.dm.dendrites_to_candidates]
    case.x = case.x.double()
    for t in case.dm.dendrite_values:
        for k, v in vars(t).items():
            if isinstance(v, torch.Tensor) and v.is_floating_point():
                setattr(t, k, v.double())


def double_trackers(case):
    for t in case.dm.dendrite_values:
        for k in sf.PER_NEURON:
            setattr(t, k, getattr(t, k).double())


def nan_correlation(case):
    case.dm.dendrite_values[0].prev_dendrite_candidate_correlation[1] = float("nan")


def hooked_activation(gtl):
    def forward_function(t):
        y = torch.sigmoid(t)
        y.register_hook(lambda g: g * 2)
        return y
    gtl.cfg.values["tvl_forward_function"] = forward_function


def non_contiguous(t):
    return t.transpose(0, 1).contiguous().transpose(0, 1)


# Cases that the compiled step's single-pass forms must treat exactly as the
# plain form does, or leave to ATen: (change to the case, change to the
# settings, error handed to the hook, target of the user's loss).
VARIANTS = {
    "float64 throughout": (double_everything, None, None, None),
    "float64 trackers, float32 outputs": (double_trackers, None, None, None),
    "non-contiguous error": (None, None, non_contiguous, None),
    "non-contiguous output": (None, lambda g: g.cfg.values.update(
        tvl_forward_function=lambda t: torch.sigmoid(non_contiguous(t))), None, None),
    "NaN in a correlation": (nan_correlation, None, None, None),
    "NaN and inf in the error": (None, None, None, "nan"),
    "hook on the candidate output": (None, hooked_activation, None, None),
}


def bits(t):
    """The tensor's elements as integers of the same width: equal bits, NaN
    and the sign of zero included."""
    ints = {torch.float32: torch.int32, torch.float64: torch.int64}
    return t.contiguous().view(ints[t.dtype]) if t.dtype in ints else t


def assert_same_outcome(ours, plain):
    """Slot 0's tracker and the candidate's gradients agree to the bit
    (element types included)."""
    a, b = sf.tracker_state(ours.dm.dendrite_values[0]), sf.tracker_state(plain.dm.dendrite_values[0])
    assert [k for k in a if a[k].dtype != b[k].dtype or not torch.equal(bits(a[k]), bits(b[k]))] == []
    params = lambda c: list(c.dm.candidate_module[0].parameters()) + c.dm.dendrites_to_candidates[:1]  # noqa: E731
    for p, q in zip(params(ours), params(plain)):
        assert torch.equal(bits(p.grad), bits(q.grad))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_step_variants_match_plain_form_bitwise(gtl, debugger_stops, capsys, kind, variant):
    change_case, change_cfg, error_of, target = VARIANTS[variant]
    gtl.cfg.values.update(initial_correlation_batches=2)
    if change_cfg:
        change_cfg(gtl)
    # sizes that are no powers of two, so that means and divisions round
    ours = sf.make_module(kind, slots=1, dendrites=1, shape=(6, 16, 12) if kind == "linear" else (3, 4, 12, 5))
    if change_case:
        change_case(ours)
    plain = sf.clone_case(ours)
    if target == "nan":
        target = torch.zeros_like(ours.main(ours.x))
        target.view(-1)[3], target.view(-1)[7] = float("nan"), float("inf")
    def versions(case):
        return {k: v._version for k, v in vars(case.dm.dendrite_values[0]).items() if isinstance(v, torch.Tensor)}

    writes = []
    for case, impl in ((ours, tgd), (plain, plain_step)):
        before = versions(case)
        for _ in range(5):  # two exact-mean steps, then moving averages
            sf.full_cycle(impl, case, target=target, error_of=error_of or (lambda g: g))
        writes.append({k: v - before[k] for k, v in versions(case).items()})
    # in-place writes count as the host's in-place operations count them
    assert writes[0] == writes[1]
    assert_same_outcome(ours, plain)
    assert ours.dm.candidate_module[0].weight.grad.abs().nan_to_num().sum() > 0
    assert capsys.readouterr().out.count("Covariance contains NaN values.") == (10 if target is not None else 0)


def around_step(impl, around):
    """impl's step functions, with each apply_tg_grads(dm) run as
    around(call, dm), where call() makes the step."""
    class Step:
        def __getattr__(self, name):
            return getattr(impl, name)

        def apply_tg_grads(self, dm):
            return around(lambda: impl.apply_tg_grads(dm), dm)

    return Step()


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_saved_tensor_hooks_see_the_step_as_in_the_plain_form(gtl, kind):
    # Saved tensors pass through bfloat16, so gradients depend on whether
    # the hooks saw them; the step's own graph saves some too.
    gtl.cfg.values.update(initial_correlation_batches=2)
    ours = sf.make_module(kind, slots=1, dendrites=1)
    plain = sf.clone_case(ours)
    packs = {}
    for case, impl in ((ours, tgd), (plain, plain_step)):
        count = packs[impl.__name__] = {"cycle": 0, "step": 0}
        phase = ["cycle"]

        def pack(t):
            count[phase[0]] += 1
            return t.dtype, t.to(torch.bfloat16)

        def unpack(packed):
            return packed[1].to(packed[0])

        def in_step_phase(call, dm):
            phase[0] = "step"
            try:
                call()
            finally:
                phase[0] = "cycle"

        with torch.autograd.graph.saved_tensors_hooks(pack, unpack):
            for _ in range(4):  # exact-mean steps, then moving averages
                sf.full_cycle(around_step(impl, in_step_phase), case)
    assert packs[tgd.__name__] == packs[plain_step.__name__] and packs[tgd.__name__]["step"] >= 4
    assert_same_outcome(ours, plain)


class RoundingMode(TorchDispatchMode):
    """A low-precision simulation: every floating-point result is rounded
    through bfloat16 (in place where the operation writes in place)."""

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        if isinstance(out, torch.Tensor) and out.is_floating_point():
            if func._schema.is_mutable:
                with torch.no_grad():
                    out.copy_(out.to(torch.bfloat16))
            else:
                out = out.to(torch.bfloat16).to(out.dtype)
        return out


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_dispatch_mode_sees_the_step_as_in_the_plain_form(gtl, kind):
    # The rounding changes the loss, its gradient and every statistic: they
    # agree only if the mode saw the same operations.
    gtl.cfg.values.update(initial_correlation_batches=2)
    ours = sf.make_module(kind, slots=1, dendrites=1)
    plain = sf.clone_case(ours)
    for case, impl in ((ours, tgd), (plain, plain_step)):
        with RoundingMode():
            for _ in range(4):  # exact-mean steps, then moving averages
                sf.full_cycle(impl, case)
    assert_same_outcome(ours, plain)


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_inference_mode_with_grad_on_fails_and_keeps_the_pair_as_the_plain_form(gtl, kind):
    # Inference mode records no graph whatever grad mode says: the step's
    # backward fails after the best-score check, the pair stays queued, and
    # ordinary steps go on from there.
    gtl.cfg.values.update(initial_correlation_batches=2, global_candidates=2)
    ours = sf.make_module(kind, slots=2, dendrites=1)
    plain = sf.clone_case(ours)
    seen = []
    for case, impl in ((ours, tgd), (plain, plain_step)):
        def in_inference_mode(call, dm):
            with torch.inference_mode(), torch.enable_grad(), pytest.raises(RuntimeError) as e:
                call()
            queued = [(len(t.dendrite_outs[0]), len(t.current_parent_d[0])) for t in dm.dendrite_values]
            grads = [p.grad.clone() for p in dm.candidate_module[0].parameters()]
            seen.append((str(e.value), queued, grads))

        sf.full_cycle(impl, case)
        sf.full_cycle(around_step(impl, in_inference_mode), case)
        for _ in range(3):  # the next ordinary steps, with moving averages
            sf.full_cycle(impl, case)
    (error, queued, grads), (plain_error, plain_queued, plain_grads) = seen
    assert error == plain_error and error.startswith("element 0 of tensors does not require grad")
    assert queued == plain_queued == [(1, 1), (1, 1)]
    # the failed step added no gradient: the first step's stay, as they are
    assert all(torch.equal(g, q) and not g.is_inference() for g, q in zip(grads, plain_grads))
    assert_same_outcome(ours, plain)


def unaligned_output(gtl):
    gtl.cfg.values["tvl_forward_function"] = lambda t: sf.unaligned(torch.empty_like(t)).copy_(torch.sigmoid(t))


# Tracker fields put on buffers at an odd offset, by the loops that read them.
UNALIGNED_FIELDS = {
    "scores": ["prev_dendrite_candidate_correlation", "best_score", "previous_best_score"],
    "flags and counters": ["best_score_improved_this_epoch", "best_score_improved_this_time_step",
                           "indexes_of_best", "nodes_best_improved_this_epoch"],
    "statistics": ["candidate_grad_average_for_scaling", "main_grad_average_for_scaling",
                   "prev_dendrite_candidate_average", "normal_pass_average_d"],
    "candidate output": [],
}


@pytest.mark.parametrize("unaligned", UNALIGNED_FIELDS)
def test_unaligned_tensors_give_the_plain_form_results(gtl, capsys, unaligned):
    # Tensors whose data is not aligned to their element size (a buffer at an
    # odd offset): the step's loops must leave them to ATen.
    gtl.cfg.values.update(initial_correlation_batches=2, verbose=True)
    ours = sf.make_module("linear", slots=1, dendrites=1, shape=(6, 16, 12))
    plain = sf.clone_case(ours)
    if unaligned == "candidate output":
        unaligned_output(gtl)
    for field in UNALIGNED_FIELDS[unaligned]:
        t = ours.dm.dendrite_values[0]
        setattr(t, field, sf.unaligned(getattr(t, field)))
    printed = []
    for case, impl in ((ours, tgd), (plain, plain_step)):
        for _ in range(5):  # exact-mean steps, then moving averages
            sf.full_cycle(impl, case)
        printed.append(lines(capsys))
    assert printed[0] == printed[1] and any(line.startswith("Score from") for line in printed[0])
    assert_same_outcome(ours, plain)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_anomaly_detection_names_the_same_node_as_the_plain_form(gtl):
    messages = []
    for impl in (tgd, plain_step):
        case = sf.make_module()
        case.dm.dendrite_values[0].prev_dendrite_candidate_correlation += 1
        error = torch.randn(8, 16)
        error[2, 3] = float("nan")
        impl.forward_candidates(case.dm, case.view_tuple, [], case.x)
        impl.filter_backward_tg(error, case.dm.dendrite_values)
        with torch.autograd.detect_anomaly(), pytest.raises(RuntimeError) as e:
            impl.apply_tg_grads(case.dm)
        messages.append(str(e.value).split(".")[0])
    assert messages[0] == messages[1] and "MulBackward0" in messages[0]


def failing_hook(case):
    case.dm.candidate_module[0].weight.register_hook(lambda g: 1 / 0)


# Steps whose backward fails: (where the step runs, where the forward ran,
# change to the case, error, whether the pair leaves the queues).
FAILED_BACKWARDS = {
    "grad mode off": (torch.no_grad, None, None, RuntimeError, False),
    "inference mode": (torch.inference_mode, None, None, RuntimeError, False),
    "output needs no gradient": (None, torch.no_grad, None, RuntimeError, False),
    "hook raises inside the backward": (None, None, failing_hook, ZeroDivisionError, True),
}


@pytest.mark.parametrize("impl", [tgd, plain_step], ids=["compiled", "plain"])
@pytest.mark.parametrize("failure", FAILED_BACKWARDS)
def test_failed_backward_keeps_the_pair_only_while_its_graph_is_intact(gtl, impl, failure):
    step_context, forward_context, change, error, dropped = FAILED_BACKWARDS[failure]
    gtl.cfg.values["global_candidates"] = 2
    case = sf.make_module(slots=2)
    case.dm.dendrite_values[0].prev_dendrite_candidate_correlation += 1
    if change:
        change(case)
    with (forward_context or contextlib.nullcontext)():
        impl.forward_candidates(case.dm, case.view_tuple, [], case.x)
    impl.filter_backward_tg(torch.randn(8, 16), case.dm.dendrite_values)
    queued = [(t.dendrite_outs[0][0], t.current_parent_d[0][0]) for t in case.dm.dendrite_values]
    with (step_context or contextlib.nullcontext)(), pytest.raises(error):
        impl.apply_tg_grads(case.dm)
    for t, (out, err) in zip(case.dm.dendrite_values, queued):
        if dropped:
            assert t.dendrite_outs == [[]] and t.current_parent_d == [[]]
        else:
            assert t.dendrite_outs[0] == [out] and t.current_parent_d[0] == [err]
    if not dropped and forward_context is None:
        # the graph is intact: the same pair makes a whole step afterwards
        impl.apply_tg_grads(case.dm)
        assert case.dm.candidate_module[0].weight.grad.abs().sum() > 0
        assert case.dm.dendrite_values[0].dendrite_outs == [[]]


def test_error_with_only_the_neuron_dimension_keeps_one_value_per_neuron(gtl):
    # math_tuple is empty: every reduction leaves the tensor as it is.
    gtl.cfg.values.update(initial_correlation_batches=1)
    t = sf.make_tracker(4, node_index=0)
    t.prev_dendrite_candidate_correlation = torch.tensor([0.5, -0.5, 0.0, 1.0])
    t.device = 0
    out = torch.tensor([1.0, 2.0, 3.0, 4.0], requires_grad=True)
    t.dendrite_outs[0].append(out * 1)
    t.current_parent_d[0].append(torch.tensor([1.0, 3.0, 5.0, 7.0]))
    tgd.apply_tg_grads(SimpleDM(t))
    # mean over no dimension is the error itself: the centred error is 0.
    assert torch.equal(out.grad, torch.zeros(4))
    assert torch.equal(t.main_grad_average_for_scaling, torch.tensor([1.0, 3.0, 5.0, 7.0]))
    assert torch.equal(t.prev_dendrite_candidate_average, torch.tensor([1.0, 2.0, 3.0, 4.0]))
    assert torch.allclose(t.normal_pass_average_d, torch.tensor([0.01, 0.03, 0.05, 0.07]))


class SimpleDM:
    def __init__(self, *trackers):
        self.dendrite_values = list(trackers)


# ---------------------------------------------------------------------------
# Forward pass.

def test_forward_maps_queue_identity_and_copies(gtl):
    case = sf.make_module("conv", slots=1, dendrites=2)
    outs = [layer(case.x) for layer in case.dendrite_layers]
    before = list(outs)
    c_outs, c_nonlinear, c_non_zeroed = tgd.forward_candidates(case.dm, case.view_tuple, outs, case.x)
    assert list(c_outs) == list(c_nonlinear) == list(c_non_zeroed) == [0]
    assert case.dm.dendrite_values[0].dendrite_outs[0][0] is c_nonlinear[0]
    assert c_nonlinear[0].grad_fn is not None
    assert not c_non_zeroed[0].requires_grad
    assert c_non_zeroed[0].data_ptr() != c_nonlinear[0].data_ptr()
    assert torch.equal(c_non_zeroed[0], c_nonlinear[0])
    # the caller's list holds killed copies now
    assert all(a is not b and torch.equal(a, b) and not a.requires_grad for a, b in zip(outs, before))
    w = case.dm.dendrites_to_candidates[0]
    expected = case.dm.candidate_module[0](case.x)
    for k in range(2):
        expected = expected + w[k, :].view(case.view_tuple) * before[k]
    assert torch.allclose(c_outs[0], expected)


@pytest.mark.parametrize("change", [
    {"global_candidates": 0}, {"run_mode": "n"}, {"module_mode": "n"}])
def test_forward_does_nothing_outside_dendrite_training(gtl, change, capsys):
    gtl.cfg.values.update(global_candidates=change.get("global_candidates", 1))
    gtl.tvl_tracker.member_vars["mode"] = change.get("run_mode", "p")
    case = sf.make_module()
    case.dm.mode = change.get("module_mode", "p")
    assert tgd.forward_candidates(case.dm, case.view_tuple, [], case.x) == ({}, {}, {})
    assert case.dm.dendrite_values[0].dendrite_outs == [[]]
    assert capsys.readouterr().out == ""


def test_forward_eval_mode_queues_nothing_and_keyword_device(gtl):
    case = sf.make_module()
    case.dm.training = False
    case.dm.candidate_module[0] = KwModule(case.dm.candidate_module[0])
    maps = tgd.forward_candidates(case.dm, case.view_tuple, [], inp=case.x)
    assert all(0 in m for m in maps)
    assert case.dm.dendrite_values[0].dendrite_outs == [[]]


class KwModule(nn.Module):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, inp):
        return self.inner(inp)


def test_forward_without_input_tensor_in_training_names_the_layer(gtl):
    case = sf.make_module(name="conv7")
    case.dm.candidate_module[0] = Constant()
    with pytest.raises(ValueError, match="conv7"):
        tgd.forward_candidates(case.dm, case.view_tuple, [], 3)
    case.dm.training = False
    _, nonlinear, _ = tgd.forward_candidates(case.dm, case.view_tuple, [], 3)
    assert torch.equal(nonlinear[0], torch.sigmoid(torch.ones(2, 16)))


class Constant(nn.Module):
    def forward(self, _):
        return torch.ones(2, 16)


class CountingList(list):
    """A list of trackers that counts its item reads."""
    reads = 0

    def __getitem__(self, i):
        self.reads += 1
        return super().__getitem__(i)


@pytest.mark.parametrize("leak_check,learn,reads", [
    (False, False, 0), (True, False, 1), (False, True, 1), (True, True, 2)])
def test_forward_reads_the_tracker_only_where_it_uses_it(gtl, leak_check, learn, reads):
    gtl.cfg.values.update(debugging_memory_leak=leak_check, dendrite_learn_mode=learn)
    case = sf.make_module()
    case.dm.dendrite_values = CountingList(case.dm.dendrite_values)
    tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    assert case.dm.dendrite_values.reads == reads
    assert len(list.__getitem__(case.dm.dendrite_values, 0).dendrite_outs[0]) == int(learn)


@pytest.mark.parametrize("leak_check", [True, False])
def test_device_without_index_has_no_slot(gtl, leak_check):
    gtl.cfg.values["debugging_memory_leak"] = leak_check
    case = sf.make_module()
    t = case.dm.dendrite_values[0]
    with pytest.raises(TypeError, match="NoneType"):
        tgd.forward_candidates(case.dm, case.view_tuple, [], case.x.to("meta"))
    with pytest.raises(TypeError, match="NoneType"):
        tgd.filter_backward_tg(torch.ones(8, 16, device="meta"), [t])
    assert t.dendrite_outs == [[]] and t.current_parent_d == [[]] and not hasattr(t, "device")


class OwnTo(nn.Linear):
    calls = 0

    def to(self, *args, **kwargs):
        OwnTo.calls += 1
        return super().to(*args, **kwargs)


class OwnApply(nn.Linear):
    calls = 0

    def _apply(self, fn, *args, **kwargs):
        OwnApply.calls += 1
        return super()._apply(fn, *args, **kwargs)


@pytest.mark.parametrize("candidate,wrap", [(OwnTo, lambda m: m), (OwnApply, nn.Sequential)])
def test_candidate_moves_run_where_the_module_has_its_own(gtl, candidate, wrap):
    case = sf.make_module()
    case.dm.candidate_module[0] = wrap(candidate(16, 16))
    candidate.calls = 0
    for _ in range(2):
        tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    assert candidate.calls == 2


def test_candidate_move_replaces_parameters_when_torch_asks_for_it(gtl):
    case = sf.make_module()
    weight = case.dm.candidate_module[0].weight
    torch.__future__.set_overwrite_module_params_on_conversion(True)
    try:
        tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    finally:
        torch.__future__.set_overwrite_module_params_on_conversion(False)
    assert case.dm.candidate_module[0].weight is not weight
    assert torch.equal(case.dm.candidate_module[0].weight, weight)


def test_forward_processors_are_used(gtl):
    calls = []

    class Proc:
        def pre_d(self, *args, **kwargs):
            calls.append("pre")
            return args, kwargs

        def post_d(self, out):
            calls.append("post")
            return out * 2

    case = sf.make_module()
    case.dm.candidate_processors = [Proc()]
    c_outs, _, _ = tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    assert calls == ["pre", "post"]
    assert torch.allclose(c_outs[0], case.dm.candidate_module[0](case.x) * 2)


def test_add_dendrite_inputs_flat_view_and_no_dendrites(gtl):
    dm = sf.make_module(dendrites=2).dm
    base = torch.ones(8)
    outs = [torch.full((8,), 2.0), torch.full((8,), 3.0)]
    dm.dendrites_to_candidates[0] = nn.Parameter(torch.arange(16.0).view(2, 8))
    got = tgd.add_dendrite_inputs(dm, 0, base, outs, [1], torch.device("cpu"))
    assert torch.equal(got, base + torch.arange(8.0) * 2 + torch.arange(8.0, 16.0) * 3)
    dm.num_dendrites = 0
    assert tgd.add_dendrite_inputs(dm, 0, base, outs, [1], torch.device("cpu")) is base


STALE = [
    "layer is in backwards graph multiple times.",
    "This will cause a memory leak unless it is a recurrent layer.",
    "Currently stacked (1/0) times",
    "If this is coming up before a memory leak that happens anywhere other than the first batch of an epoch you NEED to debug this.",
    "Check the Memory Leak section of the debugging MD file.",
    "If this is just being printed but there is not a memory leak you can set GTL.cfg.set_debugging_memory_leak(False)",
    "If you don't have any recurrent layers you can also clear this by in a more memory efficient way by setting GTL.cfg.set_no_backward_workaround(True)",
    "If you set GTL.cfg.set_no_backward_workaround(True) and it causes a IndexError: list index out of range error, that means you do have a recurrent layer",
]


@pytest.mark.parametrize("workaround", [False, True])
def test_stale_output_queue(gtl, capsys, debugger_stops, workaround):
    gtl.cfg.values["no_backward_workaround"] = workaround
    case = sf.make_module()
    tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    _, second, _ = tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    queue = case.dm.dendrite_values[0].dendrite_outs[0]
    if workaround:
        assert lines(capsys) == [] and len(queue) == 1 and queue[0] is second[0]
    else:
        assert lines(capsys) == STALE and len(queue) == 2
    assert debugger_stops == []


def test_candidate_nan_messages(gtl, capsys, debugger_stops):
    case = sf.make_module(name="fc")
    with torch.no_grad():
        case.dm.candidate_module[0].bias[0] = float("nan")
    tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    assert lines(capsys) == ["Got a NaN or inf in candidate outputs in layer fc",
                             "Try using GTL.cfg.set_candidate_grad_clipping(1.0) to prevent large candidate gradients"]
    assert len(debugger_stops) == 1
    gtl.cfg.values["verbose"] = True
    case.dm.dendrite_values[0].dendrite_outs[0].clear()
    tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    assert lines(capsys)[0] == "got candidate out nan"
    assert len(debugger_stops) == 3


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("value,position", [
    (float("nan"), 0), (float("inf"), 31), (float("-inf"), 32), (-float("nan"), 134),
    ("max", 64), ("subnormal", 1), (-0.0, 2), (None, 0)])
def test_scans_of_candidate_outputs(gtl, capsys, debugger_stops, dtype, value, position):
    # 135 elements: whole blocks of 32 and a tail; values at either side of
    # a block edge
    out = torch.zeros(3, 45, dtype=dtype)
    value = {"max": torch.finfo(dtype).max, "subnormal": torch.finfo(dtype).tiny / 2}.get(value, value)
    if value is not None:
        out.view(-1)[position] = value
    case = sf.make_module(name="fc")
    case.dm.candidate_module[0] = Returns(out)
    gtl.cfg.values.update(verbose=True, tvl_forward_function=lambda t: t)
    tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
    expected = ["got candidate out nan"] if out.isnan().any() else []
    if not out.isfinite().all():
        expected += ["Got a NaN or inf in candidate outputs in layer fc",
                     "Try using GTL.cfg.set_candidate_grad_clipping(1.0) to prevent large candidate gradients"]
    assert lines(capsys) == expected and len(debugger_stops) == len(expected) // 2 + len(expected) % 2


class Returns(nn.Module):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def forward(self, _):
        return self.value


def test_candidate_graph_mode_blocks_gradient_to_inputs(gtl):
    for mode, reaches in [(True, False), (False, True)]:
        gtl.cfg.values["candidate_graph_mode"] = mode
        case = sf.make_module(dendrites=1)
        x = case.x.clone().requires_grad_()
        d_out = [case.dendrite_layers[0](x)]
        _, nonlinear, _ = tgd.forward_candidates(case.dm, case.view_tuple, d_out, x)
        nonlinear[0].sum().backward()
        assert (x.grad is not None) == reaches
        assert case.dm.candidate_module[0].weight.grad is not None


# ---------------------------------------------------------------------------
# Error capture and queue upkeep.

def test_hook_queues_error_per_slot_and_passes_gradient_on(gtl, capsys):
    gtl.cfg.values.update(global_candidates=2, extra_verbose=True)
    trackers = [sf.make_tracker(4, name="l1"), sf.make_tracker(4, name="l2")]
    g = torch.randn(3, 4)
    assert tgd.filter_backward_tg(g, trackers) is None
    for t in trackers:
        assert len(t.current_parent_d[0]) == 1 and t.device == 0
        assert t.current_parent_d[0][0].data_ptr() == g.data_ptr()
    assert lines(capsys) == ["appending values", "appending values", "l1 completing backward"]
    gtl.cfg.values["extra_verbose"] = False
    tgd.filter_backward_tg(g, trackers)
    assert lines(capsys) == ["l1 called backward but then didn't get TVLified.  This can cause a memory leak. Check processors.",
                             "l2 called backward but then didn't get TVLified.  This can cause a memory leak. Check processors."]
    assert len(trackers[1].current_parent_d[0]) == 2


def test_hook_in_neuron_mode_or_without_learning_queues_nothing(gtl, capsys):
    t = sf.make_tracker(4, name="l1")
    gtl.tvl_tracker.member_vars["mode"] = "n"
    gtl.cfg.values["extra_verbose"] = True
    tgd.filter_backward_tg(torch.ones(2, 4), [t])
    assert lines(capsys) == ["l1 completing backward"]
    gtl.tvl_tracker.member_vars["mode"] = "p"
    gtl.cfg.values.update(extra_verbose=False, dendrite_learn_mode=False)
    tgd.filter_backward_tg(torch.ones(2, 4), [t])
    assert t.current_parent_d == [[]] and not hasattr(t, "device")


def test_check_dendrite_outs_empty_queue(gtl, capsys, debugger_stops):
    t = sf.make_tracker(4, name="fc2")
    assert tgd.check_dendrite_outs(t, 0) is None
    assert lines(capsys) == ["Dendrite does not have output Value for layer fc2",
                             "This is caused by your model being in eval mode when you call loss.backwards()"]
    assert len(debugger_stops) == 1
    t.dendrite_outs[0].append(torch.ones(1))
    tgd.check_dendrite_outs(t, 0)
    assert lines(capsys) == [] and len(debugger_stops) == 1


def test_apply_tg_zero(gtl, capsys):
    gtl.cfg.values["extra_verbose"] = True
    t0, t1 = sf.make_tracker(4, slots=2), sf.make_tracker(4, slots=2)
    dm = SimpleDM(t0, t1)
    tgd.apply_tg_zero(dm)  # no device recorded yet
    assert lines(capsys) == []
    t0.device, t1.device = 1, 0
    t0.current_parent_d[1] += [1, 2, 3]
    t0.dendrite_outs[1] += [1, 2]
    t0.dendrite_outs[0] += [9]
    t1.current_parent_d[0] += [4]
    t1.dendrite_outs[0] += [5]
    queues = t0.current_parent_d[1]
    tgd.apply_tg_zero(dm)
    assert lines(capsys) == ["clearing out values in zero_grad"]
    assert t0.current_parent_d[1] is queues and queues == [] and t0.dendrite_outs[1] == []
    assert t0.dendrite_outs[0] == [9]  # another device slot keeps its entries
    assert t1.current_parent_d == [[], []] and t1.dendrite_outs == [[], []]  # bounded slot 1


def test_queues_of_every_slot_stay_empty_over_many_cycles(gtl):
    gtl.cfg.values.update(global_candidates=2, initial_correlation_batches=10)
    case = sf.make_module(slots=2)
    case.x = torch.randn(2, 16)
    for _ in range(10_000):
        sf.full_cycle(tgd, case)
        for t in case.dm.dendrite_values:
            assert t.dendrite_outs == [[]] and t.current_parent_d == [[]]


def raise_interrupt():
    raise KeyboardInterrupt


@pytest.mark.parametrize("getter", ["get_correlations_by_mean", "get_initial_correlation_batches"])
def test_interrupt_after_the_backward_leaves_later_steps_intact(gtl, getter):
    gtl.cfg.values.update(global_candidates=2, initial_correlation_batches=2)
    ours = sf.make_module(slots=2)
    plain = sf.clone_case(ours)
    for case, impl in ((ours, tgd), (plain, plain_step)):
        sf.full_cycle(impl, case)
        setattr(gtl.cfg, getter, raise_interrupt)
        with pytest.raises(KeyboardInterrupt):
            sf.full_cycle(impl, case)  # the zeroing is never reached
        del gtl.cfg.__dict__[getter]
        for t in case.dm.dendrite_values:
            assert t.dendrite_outs == [[]] and t.current_parent_d == [[]]
        for _ in range(3):
            sf.full_cycle(impl, case)
    a, b = sf.tracker_state(ours.dm.dendrite_values[0]), sf.tracker_state(plain.dm.dendrite_values[0])
    assert [k for k in a if not torch.equal(a[k], b[k])] == []
    assert ours.dm.dendrite_values[0].initialized.item() == 2


def test_gradient_step_consumes_other_slots_with_slot_zero(gtl):
    gtl.cfg.values.update(global_candidates=2)
    case = sf.make_module(slots=2)
    for _ in range(2):
        tgd.forward_candidates(case.dm, case.view_tuple, [], case.x)
        tgd.filter_backward_tg(torch.ones(8, 16), case.dm.dendrite_values)
    tgd.apply_tg_grads(case.dm)
    assert [len(t.dendrite_outs[0]) + len(t.current_parent_d[0]) for t in case.dm.dendrite_values] == [2, 2]


# ---------------------------------------------------------------------------
# Candidate loss and covariance.

def make_pair(gtl, correlation, out, err, node_index=1):
    t = sf.make_tracker(out.shape[node_index], node_index=node_index, name="fc")
    t.prev_dendrite_candidate_correlation = torch.tensor(correlation)
    t.device = 0
    leaf = out.clone().requires_grad_()
    t.dendrite_outs[0].append(leaf * 1)
    t.current_parent_d[0].append(err)
    return t, leaf


def test_cc_loss_weights_by_correlation_sign(gtl):
    out, err = torch.randn(4, 2), torch.randn(4, 2)
    t, leaf = make_pair(gtl, [0.5, 0.0], out, err)
    loss, data = tgd.get_cc_loss(t)
    assert loss.dim() == 0 and loss.grad_fn is not None
    assert data[3] is t and data[4:] == ([0], 4, [1, -1])
    centred = err - err.mean(0)
    assert torch.equal(data[2], out * torch.tensor([1.0, 0.0]) * centred)
    assert len(t.dendrite_outs[0]) == 1 and len(t.current_parent_d[0]) == 1
    loss.backward()
    assert torch.equal(leaf.grad[:, 1], torch.zeros(4))
    assert torch.allclose(leaf.grad[:, 0], centred[:, 0])


def test_apply_tg_grads_covariance_and_pair_removal(gtl):
    out, err = torch.randn(6, 3), torch.randn(6, 3)
    out[:, 2] = 1.5  # constant output: no covariance for that neuron
    t, leaf = make_pair(gtl, [0.0, 0.0, 0.0], out, err)
    t.dendrite_outs[0].append("newer")
    t.current_parent_d[0].append("newer")
    tgd.apply_tg_grads(SimpleDM(t))
    expected = ((out - out.mean(0)) * (err - err.mean(0))).abs().mean(0)
    assert torch.allclose(t.prev_dendrite_candidate_correlation, expected)
    assert t.prev_dendrite_candidate_correlation[2] == 0
    assert torch.equal(leaf.grad, torch.zeros(6, 3))  # correlation 0: zero gradients
    assert t.dendrite_outs[0] == ["newer"] and t.current_parent_d[0] == ["newer"]
    gtl.cfg.values["correlations_by_mean"] = False
    t2, _ = make_pair(gtl, [0.0, 0.0, 0.0], out, err)
    tgd.apply_tg_grads(SimpleDM(t2))
    assert torch.allclose(t2.prev_dendrite_candidate_correlation, expected * 6)


def test_infinite_covariance_messages(gtl, capsys, debugger_stops):
    out, err = torch.randn(4, 2), torch.randn(4, 2)
    err[0, 0] = float("inf")
    t, _ = make_pair(gtl, [1.0, 1.0], out, err)
    tgd.apply_tg_grads(SimpleDM(t))
    assert lines(capsys)[:3] == ["Covariance contains NaN values.", "For layer: fc",
                                 "Try not adding dendrites here with GTL.cfg.append_module_ids_to_track(['fc'])"]
    assert len(debugger_stops) >= 1
    assert t.dendrite_outs[0] == []


def test_missing_device_or_output(gtl, capsys, debugger_stops):
    t = sf.make_tracker(2)
    with pytest.raises(AttributeError):
        tgd.get_cc_loss(t)
    t.device = 0
    t.current_parent_d[0].append(torch.ones(3, 2))
    with pytest.raises(IndexError):
        tgd.apply_tg_grads(SimpleDM(t))
    assert len(debugger_stops) == 1 and len(t.current_parent_d[0]) == 1


# ---------------------------------------------------------------------------
# Running statistics.

def stats_call(t, err, out=None, loss=None, cov=None, dims=(0,), full_mult=None):
    out = torch.zeros_like(err) if out is None else out
    loss = torch.zeros_like(err) if loss is None else loss
    cov = torch.zeros(err.shape[-1], dtype=err.dtype) if cov is None else cov
    full_mult = err.shape[0] if full_mult is None else full_mult
    tgd.update_running_averages(err, out, loss, t, list(dims), full_mult, cov)


def test_exact_mean_phase_then_moving_average(gtl):
    gtl.cfg.values["initial_correlation_batches"] = 3
    t = sf.make_tracker(2)
    t.best_score += 5
    inputs = [torch.tensor([1.0, 2.0]), torch.tensor([3.0, 4.0]), torch.tensor([8.0, 0.0])]
    for cov in inputs:
        stats_call(t, torch.zeros(1, 2), out=cov.view(1, 2), cov=cov)
        assert torch.equal(t.best_score, torch.zeros(2))
    assert t.initialized.item() == 3 and t.running_scalar.item() == 1.0
    assert torch.allclose(t.prev_dendrite_candidate_correlation, torch.tensor([4.0, 2.0]))
    assert torch.allclose(t.prev_dendrite_candidate_average, torch.tensor([4.0, 2.0]))
    view = t.prev_dendrite_candidate_correlation.view(2)
    tensor_object = t.prev_dendrite_candidate_correlation
    t.best_score += 5
    stats_call(t, torch.zeros(1, 2), cov=torch.tensor([0.0, 1.0]))
    assert t.initialized.item() == 3 and torch.equal(t.best_score, torch.full((2,), 5.0))
    assert t.prev_dendrite_candidate_correlation is tensor_object
    assert torch.allclose(view, torch.tensor([4.0, 2.0]))  # the old storage is untouched
    assert torch.allclose(t.prev_dendrite_candidate_correlation, torch.tensor([3.96, 1.98 + 0.01]))


def test_exact_mean_view_sees_new_values_and_nan_best_stays_nan(gtl):
    t = sf.make_tracker(2)
    t.best_score[0] = float("nan")
    view = t.prev_dendrite_candidate_correlation.view(2)
    stats_call(t, torch.zeros(1, 2), cov=torch.tensor([2.0, 3.0]))
    assert torch.equal(view, torch.tensor([2.0, 3.0]))
    assert torch.isnan(t.best_score[0]) and t.best_score[1] == 0


def test_moving_average_complement_in_double(gtl):
    gtl.cfg.values["initial_correlation_batches"] = 0
    t = sf.make_tracker(2, dtype=torch.float64)
    t.prev_dendrite_candidate_average[0] = 1.0
    stats_call(t, torch.zeros(1, 2, dtype=torch.float64), out=torch.tensor([[0.0, 1.0]], dtype=torch.float64),
               cov=torch.tensor([1.0, 0.0], dtype=torch.float64))
    assert t.prev_dendrite_candidate_average.tolist() == [0.99, 0.010000000000000009]
    assert t.prev_dendrite_candidate_correlation.tolist() == [0.010000000000000009, 0.0]
    assert t.initialized.item() == 0


def test_normal_pass_average_and_learn_live(gtl):
    t = sf.make_tracker(2)
    err = torch.tensor([[2.0, 1.0], [2.0, 1.0], [2.0, 1.0], [2.0, 1.0]])
    before = t.parents_average_d_vector.clone()
    stats_call(t, err)
    assert torch.allclose(t.normal_pass_average_d, torch.tensor([0.02, 0.01]))
    assert torch.equal(t.parents_average_d_vector, before)
    gtl.cfg.values["learn_dendrites_live"] = True
    t2 = sf.make_tracker(2)
    stats_call(t2, err, full_mult=32)
    assert torch.equal(t2.parents_average_d_vector, t2.normal_pass_average_d / 32)
    assert not t2.parents_average_d_vector.requires_grad


def test_statistics_prints(gtl, capsys, debugger_stops):
    gtl.cfg.values["dpp_verbose"] = True
    t = sf.make_tracker(2)
    stats_call(t, torch.zeros(3, 2))
    assert lines(capsys) == ["no error with", "torch.Size([3, 2])", "1", "[0]", "3"]
    gtl.cfg.values.update(dpp_verbose=False, extra_verbose=True)
    cov = torch.tensor([float("inf"), 1.0])
    stats_call(t, torch.zeros(3, 2), cov=cov)
    out = lines(capsys)
    assert out[0] == "Correlation Values:" and out[-1] == "Initialized: tensor([2])"
    assert [line.split(" ")[0] for line in out if line[0] != " "] == [
        "Correlation", "Last", "New", "Current", "Loss:", "Initialized:"]
    assert debugger_stops == []
    stats_call(t, torch.zeros(3, 2), cov=torch.tensor([float("nan"), 1.0]))
    assert lines(capsys)[-1] == "got a nan in correlation function" and len(debugger_stops) == 1


def test_statistics_failure_ends_the_process_with_failure():
    # A real process: the handler asks the interpreter to exit.
    code = textwrap.dedent("""
        import pdb
        import step_fakes as sf
        from torvelgrad import tg_dendrites as tgd
        import torch
        tgd.GTL = sf.fake_gtl()
        pdb.set_trace = lambda: print("STOP")
        t = sf.make_tracker(5, name="conv3")
        tgd.update_running_averages(torch.zeros(3, 2), torch.zeros(3, 2), torch.zeros(3, 2), t, [0], 3, torch.zeros(2))
        print("not reached")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", env=env)
    out = proc.stdout.splitlines()
    assert proc.returncode == 1, proc.stderr
    assert out[1:] == ["Error with type shape in conv3", "torch.Size([3, 2])", "1", "[0]", "3", "STOP"]
    assert "size" in out[0]


@pytest.mark.parametrize("impl", [tgd, plain_step], ids=["compiled", "plain"])
def test_missing_statistic_stops_the_moving_average_after_the_earlier_folds(gtl, impl):
    t = sf.make_tracker(2)
    del t.prev_dendrite_candidate_average
    ones = torch.ones(3, 2)
    with pytest.raises(AttributeError, match="prev_dendrite_candidate_average"):
        impl.update_saved_values_averages(t, ones, torch.ones(2), ones, ones, [0])
    assert t.candidate_grad_average_for_scaling.tolist() == t.main_grad_average_for_scaling.tolist() != [0, 0]
    assert t.prev_dendrite_candidate_correlation.tolist() == [0, 0]


# ---------------------------------------------------------------------------
# Best scores.

def best_tracker(prev, best, current, initialized=5):
    t = sf.make_tracker(len(current), name="conv1")
    t.previous_best_score = torch.tensor(prev)
    t.best_score = torch.tensor(best)
    t.prev_dendrite_candidate_correlation = torch.tensor(current)
    t.initialized = torch.tensor([initialized])
    return t


@pytest.mark.parametrize("current,accepted,best_after,prev_after", [
    ([0.56], 1, 0.56, 0.56),
    ([-0.56], 1, 0.56, 0.56),
    ([0.55], 0, 0.55, 0.5),
])
def test_improvement_thresholds(gtl, current, accepted, best_after, prev_after):
    t = best_tracker([0.5], [0.5], current)
    t.indexes_of_best += 1
    tgd.check_new_best_score(t)
    assert t.best_score_improved_this_time_step.item() == accepted
    assert t.best_score_improved_this_epoch.item() == accepted
    assert torch.allclose(t.best_score, torch.tensor([best_after]))
    assert torch.allclose(t.previous_best_score, torch.tensor([prev_after]))
    assert t.indexes_of_best.tolist() == [accepted]
    assert t.nodes_best_improved_this_epoch.tolist() == [accepted]


@pytest.mark.parametrize("impl", [tgd, plain_step], ids=["compiled", "plain"])
def test_missing_counter_stops_an_accepted_improvement_after_the_flags(gtl, impl):
    t = best_tracker([0.5], [0.5], [0.9])
    del t.nodes_best_improved_this_epoch
    with pytest.raises(AttributeError, match="nodes_best_improved_this_epoch"):
        impl.check_new_best_score(t)
    assert t.best_score.tolist() == pytest.approx([0.9]) and t.indexes_of_best.tolist() == [1]
    assert t.best_score_improved_this_time_step.item() == 1 and t.previous_best_score.tolist() == [0.5]


BEST_SCORE_FIELDS = ["prev_dendrite_candidate_correlation", "best_score", "previous_best_score", "initialized",
                     "best_score_improved_this_epoch", "best_score_improved_this_time_step", "indexes_of_best",
                     "nodes_best_improved_this_epoch", "layer_name"]


@pytest.mark.parametrize("current,initialized", [([0.9], 5), ([0.5], 0), ([0.5], 5)],
                         ids=["improved", "first", "rejected"])
@pytest.mark.parametrize("missing", BEST_SCORE_FIELDS)
def test_missing_field_stops_the_check_where_the_plain_form_stops(gtl, capsys, missing, current, initialized):
    gtl.cfg.values["verbose"] = True
    outcomes = []
    for impl in (tgd, plain_step):
        t = best_tracker([0.5], [0.5], current, initialized=initialized)
        delattr(t, missing)
        try:
            impl.check_new_best_score(t)
            error = None
        except AttributeError as e:
            error = str(e)
        outcomes.append((error, lines(capsys), sf.tracker_state(t)))
    (error, printed, state), (plain_error, plain_printed, plain_state) = outcomes
    assert error == plain_error
    assert printed == plain_printed
    assert [k for k in state if not torch.equal(state[k], plain_state[k])] == []


@pytest.mark.parametrize("impl", [tgd, plain_step], ids=["compiled", "plain"])
def test_covariance_message_comes_before_a_missing_layer_name(gtl, capsys, debugger_stops, impl):
    out, err = torch.randn(4, 2), torch.randn(4, 2)
    err[0, 0] = float("nan")
    t, _ = make_pair(gtl, [1.0, 1.0], out, err)
    del t.layer_name
    with pytest.raises(AttributeError, match="layer_name"):
        impl.apply_tg_grads(SimpleDM(t))
    assert lines(capsys) == ["Covariance contains NaN values."] and debugger_stops == []


def test_beats_current_best_tests_are_independent(gtl):
    beat = tgd.dendrite_score_beats_current_best
    assert beat(torch.tensor([0.000001, 1.0]), torch.tensor([0.0, 0.95])).item()
    gtl.cfg.values.update(tvl_improvement_threshold=0, tvl_improvement_threshold_raw=0)
    assert not beat(torch.tensor([0.3, 0.4]), torch.tensor([0.3, 0.4])).item()
    assert beat(torch.tensor([0.3, 0.41]), torch.tensor([0.3, 0.4])).item()


def test_new_best_ties_give_index_zero(gtl):
    maxima, indices = tgd.new_best(best_tracker([0.0, 0.0], [0.5, 0.2], [-0.5, 0.7]))
    assert indices.tolist() == [0, 1] and torch.allclose(maxima, torch.tensor([0.5, 0.7]))


def test_uninitialised_tracker_is_accepted_and_message_is_gated(gtl, capsys):
    gtl.cfg.values["verbose"] = True
    t = best_tracker([0.25, 0.25], [0.25, 0.25], [0.1, 0.1], initialized=0)
    tgd.check_new_best_score(t)
    assert lines(capsys) == ["Score from 0.2500000000000000 to 0.2500000000000000 for conv1 with initialized 0"]
    assert t.best_score_improved_this_time_step.item() == 1 and t.indexes_of_best.tolist() == [0, 0]
    t.prev_dendrite_candidate_correlation = torch.tensor([0.5, 0.9])
    t.initialized[0] = 100
    tgd.check_new_best_score(t)  # epoch flag already set: no message
    assert lines(capsys) == [] and t.indexes_of_best.tolist() == [1, 1]
    t.prev_dendrite_candidate_correlation = torch.tensor([0.5, 1.0])
    tgd.check_new_best_score(t)
    t.prev_dendrite_candidate_correlation = torch.tensor([0.9, 1.3])
    tgd.check_new_best_score(t)
    assert t.nodes_best_improved_this_epoch.tolist() == [2, 2]


def test_score_message_text(gtl, capsys):
    gtl.cfg.values["verbose"] = True
    t = best_tracker([0.25], [0.25], [0.5], initialized=100)
    tgd.check_new_best_score(t)
    assert lines(capsys) == ["Score from 0.2500000000000000 to 0.5000000000000000 for conv1 with initialized 100"]


def test_full_cycles_keep_no_objects_alive(gtl):
    import collections
    import gc

    gtl.cfg.values.update(global_candidates=2)
    case = sf.make_module(slots=2, dendrites=2)

    def census():
        gc.collect()
        return collections.Counter(type(o).__name__ for o in gc.get_objects())

    for _ in range(20):
        sf.full_cycle(tgd, case)
    before = census()
    for _ in range(200):
        sf.full_cycle(tgd, case)
    after = census()
    assert {k: after[k] - before[k] for k in ("list", "tuple", "dict", "Tensor") if after[k] > before[k] + 20} == {}


def test_example_trains_candidates_on_the_standin(tmp_path):
    # The example drives the whole cycle through the stand-in's neuron modules.
    example = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "examples", "train_dendrites.py")
    proc = subprocess.run([sys.executable, example], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    progress = [line for line in proc.stdout.splitlines() if line.startswith("step ")]
    assert len(progress) == 10
    correlations = [float(line.split()[4]) for line in progress]
    assert correlations[-1] > 2 * correlations[0] > 0
    # each loss says what it was measured on, and the run says it checks itself
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("This example checks itself: it exits with status 1 if")
    assert sum(line.startswith("neuron training: loss on its last training batch ") for line in lines) == 1
    assert sum(line.startswith("installed one dendrite per neuron module; loss on a new batch before and after ")
               for line in lines) == 1
    assert lines[-1].endswith(" s: every check passed")
    # the saved files stay where the run says, by default in the current folder
    folder = tmp_path / "saved_networks"
    for name in ("safetensors_tvl.pt", "pytorch_tvl.pt"):
        [saved] = [line for line in lines if line.startswith(f"saved {folder / name} (")]
        assert saved == f"saved {folder / name} ({(folder / name).stat().st_size} bytes)"
        assert f"loaded {folder / name} in a new process: max |difference| 0 (matches)" in lines
    assert f"the saved networks stay in {folder}" in lines
    assert sorted(os.listdir(folder)) == ["pytorch_tvl.pt", "reference_outputs.pt", "safetensors_tvl.pt"]
