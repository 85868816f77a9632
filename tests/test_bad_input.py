"""Wrong-typed and missing-attribute arguments raise the host's exceptions,
never crash the interpreter: every public function of the compiled modules,
called with objects that lack what it reads."""
import pytest
import torch

from torvelcore import modules_torvelcore  # noqa: F401  (torvelcore loads first)
import torvelgrad.tg_compact as C
import torvelgrad.tg_dendrites as D
import torvelgrad.tg_nettools as N
import torvelgrad.tg_rebuild as R

HOST_ERRORS = (TypeError, AttributeError, IndexError, KeyError, ValueError, RuntimeError, OSError)


class Bare:
    """An object with no attributes the functions could use."""


T = torch.ones(2, 2)
CALLS = [
    (D.update_dendrite_tensor_values, (None,)),
    (D.update_dendrite_single_values, ((1, 2),)),
    (D.update_value_tracker_arrays, ("text",)),
    (D.get_tuples_and_mult, (T, Bare())),
    (D.get_tuples_and_mult, (Bare(), Bare())),
    (D.set_parameters, (Bare(), "neuron")),
    (D.set_neuron_parameters, (5,)),
    (D.forward_candidates, (Bare(), [1, -1], [], T)),
    (D.add_dendrite_inputs, (Bare(), 0, T, [], [1, -1], torch.device("cpu"))),
    (D.filter_backward_tg, ("not a tensor", [])),
    (D.check_dendrite_outs, (Bare(), 0)),
    (D.apply_tg_zero, (Bare(),)),
    (D.covariance_loss, (T, "x", T, T)),
    (D.get_cc_loss, (Bare(),)),
    (D.apply_tg_grads, (Bare(),)),
    (D.update_running_averages, (T, T, T, Bare(), [0], 2, T)),
    (D.update_saved_values_averages_initial, (Bare(), T, T, T, T, [0])),
    (D.update_saved_values_averages, (Bare(), T, T, T, T, [0])),
    (D.print_correlation_values, (Bare(), T, T, T, T)),
    (D.new_best, (Bare(),)),
    (D.dendrite_score_beats_current_best, ("a", T)),
    (D.check_new_best_score, (Bare(),)),
    (D.load_tagger_values, (Bare(),)),
    (D.init_candidates, (Bare(), 0)),
    (D.set_tg_mode, (Bare(), "n")),
    (D.reinitialize_for_tg, (Bare(),)),
    (R.TVLModulePyThread, (Bare(),)),
    (R.get_pretrained_tvl_attr, (Bare(), "missing")),
    (R.get_pretrained_tvl_var, (Bare(), "missing")),
    (R.make_module, (Bare(),)),
    (C.TVLLayer, (Bare(), [], [], [], T, T, [1])),
    (C.unWrap_params, (Bare(),)),
    (C.convert_to_tvl_layer_block, (Bare(),)),
    (C.get_pretrained_tvl_var, (Bare(), 0)),
    (N.load_net, (Bare(), "/nonexistent-folder", "none")),
    (N.tg_count_params, (Bare(),)),
    (N.check_requires_grad, (Bare(),)),
    (N.debug_print_grad_modules, (Bare(), 0, "")),
]


@pytest.mark.parametrize("function, args", CALLS, ids=lambda v: getattr(v, "__name__", ""))
def test_bad_arguments_raise_host_exceptions(function, args, capsys, debugger_stops, monkeypatch):
    monkeypatch.setattr(D.GTL.tvl_tracker, "member_vars", {"mode": "p"})
    with pytest.raises(HOST_ERRORS):
        function(*args)


@pytest.mark.parametrize("function", [D.get_tuples_and_mult, D.killer_recursive, D.set_parameters,
                                      D.forward_candidates, R.refresh_net, C.blockwise_network,
                                      N.tg_save_net, N.clean_net])
def test_missing_arguments_raise_type_error(function):
    with pytest.raises(TypeError):
        function()
