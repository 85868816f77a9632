"""The block combination of the threaded module under a Python dispatch
mode: the mode sees every operation the host's form runs."""
import pytest
import torch

from test_rebuild import COMBINATION_CASES, GTL, Block, Given, R, host_combination
from test_training_step import RoundingMode


@pytest.mark.parametrize("case", list(COMBINATION_CASES))
def test_combination_under_a_dispatch_mode_is_the_host_operations(monkeypatch, case):
    # Without a graph to record the combination may add the skip inputs in
    # one pass of its own; the mode's rounding of every product and sum
    # shows whether it saw them.
    shape, vt = COMBINATION_CASES[case]
    torch.manual_seed(7)
    fixed = [torch.randn(shape) for _ in range(5)]
    b = Block([Given(None) for _ in range(5)], view_tuple=vt, K=shape[1])
    t = R.TVLModulePyThread(b)
    monkeypatch.setattr(R, "doing_threading", False)
    with torch.no_grad(), RoundingMode():
        for layer, out in zip(b.layer_array, fixed):
            layer.out = out.clone()
        got = t(torch.zeros(1))
        want = host_combination(t, [out.clone() for out in fixed], GTL.cfg.get_tvl_forward_function())
    assert torch.equal(got, want)
