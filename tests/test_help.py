"""help() on the compiled modules reads as on Python ones: each module has a
docstring, and each public function, class and method its parameters (which
inspect.signature gives) and a line on what it does."""
import importlib
import inspect
import pydoc

import pytest

import torvelcore.globals_torvelcore  # noqa: F401  (the configuration comes before tg_dendrites)

# module -> public callable (a class's methods as "Class.method") -> its parameters.
# Classes are called with their constructor's parameters.
SIGNATURES = {
    "tg_defaults": {},
    "tg_dendrites": {
        "update_dendrite_tensor_values": "DENDRITE_TENSOR_VALUES",
        "update_dendrite_single_values": "DENDRITE_SINGLE_VALUES",
        "update_value_tracker_arrays": "VALUE_TRACKER_ARRAYS",
        "get_tuples_and_mult": "val, values",
        "set_parameters": "module, parameter_type",
        "set_neuron_parameters": "module",
        "set_dendrite_parameters": "module",
        "set_candidate_parameters": "module",
        "set_ignored_parameters": "module",
        "grad_killer": "inp",
        "killer_recursive": "in_vals, killing",
        "preprocess_tg": "*args, **kwargs",
        "forward_candidates": "dendrite_module, view_tuple, dendrite_outs, *args, **kwargs",
        "add_dendrite_inputs": "dendrite_module, i, candidate_outs, outs, view_tuple, device",
        "filter_backward_tg": "val, values",
        "check_dendrite_outs": "values, device_index",
        "apply_tg_zero": "self",
        "covariance_loss": "current_cov, error, average_error, output",
        "get_cc_loss": "dendrite_values",
        "apply_tg_grads": "self",
        "update_running_averages": "new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, covariance",
        "update_saved_values_averages_initial":
            "saved_values, dendrite_outs, covariance, loss, last_parent_d, math_tuple",
        "update_saved_values_averages": "saved_values, dendrite_outs, covariance, loss, last_parent_d, math_tuple",
        "print_correlation_values": "values, dendrite_outs, covariance, loss, new_neuron_error",
        "new_best": "saved_values",
        "dendrite_score_beats_current_best": "new_score, old_score",
        "check_new_best_score": "saved_values",
        "set_module_n_tg": "neuron_module",
        "set_module_p_tg": "neuron_module",
        "load_tagger_values": "neuron_module",
        "create_extra_tensors": "dendrite_module",
        "init_candidates": "dendrite_module, j",
        "set_tg_mode": "dendrite_module, mode",
        "reinitialize_for_tg": "dendrite_module",
    },
    "tg_rebuild": {
        "TVLModulePyThread": "original_module",
        "TVLModulePyThread.__init__": "self, original_module",
        "TVLModulePyThread.process_and_forward": "self, *args2, **kwargs2",
        "TVLModulePyThread.process_and_pre": "self, *args, **kwargs",
        "TVLModulePyThread.forward": "self, *args, **kwargs",
        "ModuleType": "original_module",  # the class itself, by default
        "get_pretrained_tvl_attr": "pretrained_dendrite, member",
        "get_pretrained_tvl_var": "pretrained_dendrite, submodule_id",
        "make_module": "module",
        "refresh_tvl": "net, depth, name_so_far, converted_list",
        "refresh_net": "pretrained_dendrite",
    },
    "tg_compact": {
        "TVLLayer": "layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites, node_index, "
                    "num_cycles, view_tuple",
        "TVLLayer.__init__": "self, layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites, "
                             "node_index, num_cycles, view_tuple",
        "TVLLayer.forward": "self, *args, **kwargs",
        "unWrap_params": "model",
        "convert_to_tvl_layer_block": "pretrained_dendrite",
        "get_pretrained_tvl_attr": "pretrained_dendrite, member",
        "get_pretrained_tvl_var": "pretrained_dendrite, submodule_id",
        "optimize_module": "net, depth, name_so_far, converted_list",
        "blockwise_network": "net",
    },
    "tg_nettools": {
        "tg_save_net": "net, folder, name",
        "load_net": "net, folder, name",
        "clean_net": "net",
        "tg_count_params": "net",
        "add_future_warning": "",
        "remove_future_warning": "",
        "check_requires_grad": "module",
        "debug_print_grad_modules": "net, depth, name_so_far",
    },
}

# Docstrings whose words are fixed, kept as they are.
FIXED_DOCS = {
    ("tg_dendrites", "forward_candidates"): "This is the main forward function to process dendrite candidates",
    ("tg_dendrites", "reinitialize_for_tg"):
        "When filling from n mode to p mode this function reinitializes the dendrite module variables And "
        "copies over the accumulated averages so Cascor has access to them",
}


def public_callables(module):
    """The module's own public functions and classes, and the classes' own
    public methods and __init__, by dotted name."""
    found = {}
    for name, value in vars(module).items():
        if name.startswith("_") or not callable(value) or getattr(value, "__module__", None) != module.__name__:
            continue
        found[name] = value
        if isinstance(value, type) and name == value.__name__:
            for method in vars(value):
                if method == "__init__" or not method.startswith("_"):
                    found[f"{name}.{method}"] = getattr(value, method)
    return found


@pytest.mark.parametrize("module_name", SIGNATURES)
def test_every_public_callable_shows_its_parameters_and_a_line(module_name):
    module = importlib.import_module(f"torvelgrad.{module_name}")
    assert module.__doc__ and module.__doc__.strip()
    found = public_callables(module)
    assert sorted(found) == sorted(SIGNATURES[module_name])
    page = pydoc.render_doc(module, renderer=pydoc.plaintext)
    for name, value in found.items():
        assert str(inspect.signature(value)) == f"({SIGNATURES[module_name][name]})", name
        doc = value.__doc__
        assert doc and doc.splitlines()[0].strip() and "\n--\n" not in doc, (name, doc)
        assert FIXED_DOCS.get((module_name, name), doc) == doc
        # help() on the module lists each with its parameters and its line
        shown = name.rpartition(".")[2]
        shown = "__init__ = init" if shown == "__init__" else shown
        assert f"{shown}({SIGNATURES[module_name][name]})" in page, name
        assert doc.splitlines()[0] in page, name


def test_a_class_keeps_its_behaviour_with_its_signature():
    # The class's docstring form gives the class its signature only: an
    # instance is still called through torch's Module.__call__, and pickling
    # finds the class again.
    import pickle

    import torch

    from torvelgrad import tg_compact

    layer = tg_compact.TVLLayer(torch.nn.Sequential(torch.nn.Identity()), [None], [], [], torch.tensor(1),
                                torch.tensor(0), [-1])
    assert inspect.signature(layer) == inspect.signature(torch.nn.Linear(1, 1))
    assert type(pickle.loads(pickle.dumps(layer))) is tg_compact.TVLLayer
