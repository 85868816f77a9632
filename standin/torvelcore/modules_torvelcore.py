"""Neuron modules, dendrite modules, value trackers and processors of the
stand-in.

A TVLNeuronModule wraps one layer of the user's model (its main module) and
carries a TVLDendriteModule holding the installed dendrite layers, the
candidate layers of dendrite training and one ValueTracker per candidate
slot. The candidate training itself is torvelgrad.tg_dendrites (TG).
"""
import copy

import torch
import torch.nn as nn

import torvelcore.globals_torvelcore as GTL
import torvelgrad.tg_dendrites as TG

DENDRITE_TENSOR_VALUES = TG.update_dendrite_tensor_values(GTL.DENDRITE_TENSOR_VALUES)
# With doing_thing set at its import, tg_dendrites keeps an extended list of
# its own; the trackers then carry those fields too.
DENDRITE_SINGLE_VALUES = TG.update_dendrite_single_values(
    getattr(TG, "DENDRITE_SINGLE_VALUES", GTL.DENDRITE_SINGLE_VALUES))
VALUE_TRACKER_ARRAYS = TG.update_value_tracker_arrays(GTL.VALUE_TRACKER_ARRAYS)

# Candidate statistics reset at the switch to dendrite training.
DENDRITE_REINIT_VALUES = [
    "prev_dendrite_candidate_correlation",
    "best_score",
    "previous_best_score",
    "prev_dendrite_candidate_average",
    "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling",
    "indexes_of_best",
    "nodes_best_improved_this_epoch",
    "initialized",
    "normal_pass_average_d",
]


def device_slots():
    """Number of queues per queue list: one per CUDA device, at least one."""
    return max(1, torch.cuda.device_count())


def fresh_layer(module):
    """A new layer of the same architecture as `module`, with its own freshly
    initialised parameters (where the layer knows how to reset them)."""
    layer = copy.deepcopy(module)
    for sub in layer.modules():
        if hasattr(sub, "reset_parameters"):
            sub.reset_parameters()
    for p in layer.parameters():
        p.grad = None
    return layer


def tag_wrapped(module):
    """Marks every parameter of `module` as belonging to a wrapped layer."""
    for p in module.parameters():
        p.wrapped = True


def out_channels_of(module):
    """Number of neurons of a layer: out_features or out_channels."""
    if hasattr(module, "out_features"):
        return module.out_features
    return module.out_channels


def output_dimensions_of(module):
    """Number of dimensions of a layer's output: 2 for a layer with
    out_features, 2 + the number of kernel dimensions for a convolution."""
    if hasattr(module, "out_features"):
        return 2
    return 2 + len(getattr(module, "kernel_size", (0, 0)))


def zero_weights(rows, out_channels):
    """A new trainable weight of zeros, shape (rows, out_channels), of the
    configured device and element type."""
    return nn.Parameter(torch.zeros(rows, out_channels, device=GTL.cfg.get_device(),
                                    dtype=GTL.cfg.get_d_type()))


class ValueTracker(nn.Module):
    """Statistics, flags and queues of one candidate slot, created from the
    value-name lists: a per-neuron buffer per tensor value, a one-element
    buffer per single value (the counter `initialized` is int64), and per
    queue name a list holding one queue per device slot."""

    def __init__(self, out_channels, layer_name, node_index, num_dimensions):
        super().__init__()
        device, d_type = GTL.cfg.get_device(), GTL.cfg.get_d_type()
        for name in DENDRITE_TENSOR_VALUES:
            self.register_buffer(name, torch.zeros(out_channels, device=device, dtype=d_type))
        for name in DENDRITE_SINGLE_VALUES:
            dtype = torch.int64 if name == "initialized" else d_type
            self.register_buffer(name, torch.zeros(1, device=device, dtype=dtype))
        for name in VALUE_TRACKER_ARRAYS:
            setattr(self, name, [[] for _ in range(device_slots())])
        self.layer_name = layer_name
        self.this_node_index = torch.tensor(node_index, dtype=torch.int64)
        self.this_input_dimensions = [0 if d == node_index else -1 for d in range(num_dimensions)]


class Processor:
    """Adapter around a layer; this one changes nothing. pre_d runs on a
    dendrite or candidate layer's inputs, post_d on its output, post_n1 on
    the main module's output and post_n2 on the neuron module's output."""

    def pre_d(self, *args, **kwargs):
        return args, kwargs

    def post_d(self, x):
        return x

    def post_n1(self, x):
        return x

    def post_n2(self, x):
        return x


class FirstOfTupleProcessor(Processor):
    """For layers that return a tuple: only its first element takes part in
    the dendrite arithmetic."""

    def post_d(self, x):
        return x[0]

    def post_n1(self, x):
        return x[0]


class TVLDendriteModule(nn.Module):
    """Installed dendrite layers and the candidates of dendrite training for
    one neuron module."""

    def __init__(self, main_module, name, out_channels, node_index, num_dimensions,
                 processor_class=None):
        super().__init__()
        self.name = name
        self.out_channels = out_channels
        self.node_index = node_index
        self.num_dimensions = num_dimensions
        self.processor_class = processor_class
        self.mode = "n"
        self.num_dendrites = 0
        self.layers = nn.ModuleList()
        self.processors = []
        self.dendrites_to_dendrites = nn.ParameterList()
        self.register_buffer("num_cycles", torch.tensor([0]))
        self.new_candidates(main_module, GTL.cfg.get_global_candidates())

    def new_candidates(self, main_module, slots):
        """Fresh candidate layers, weights from the installed dendrites (zeros)
        and value trackers for `slots` candidate slots."""
        self.candidate_module = nn.ModuleList(fresh_layer(main_module) for _ in range(slots))
        self.candidate_processors = ([self.processor_class() for _ in range(slots)]
                                     if self.processor_class else [])
        self.dendrites_to_candidates = nn.ParameterList(
            zero_weights(self.num_dendrites, self.out_channels) for _ in range(slots))
        self.dendrite_values = nn.ModuleList(
            ValueTracker(self.out_channels, self.name, self.node_index, self.num_dimensions)
            for _ in range(slots))

    def install_candidate(self, main_module):
        """Installs the candidate of slot 0 as the next dendrite: its layer,
        its processor and its weights from the earlier dendrites; every slot
        then gets a fresh candidate."""
        layer = self.candidate_module[0]
        for p in layer.parameters():
            p.grad = None
        self.layers.append(layer)
        if self.candidate_processors:
            self.processors.append(self.candidate_processors[0])
        self.dendrites_to_dendrites.append(
            nn.Parameter(self.dendrites_to_candidates[0].detach().clone()))
        self.num_dendrites += 1
        self.new_candidates(main_module, len(self.candidate_module))

    def load_tagger_values(self):
        """Nothing to load in the stand-in."""

    def apply_tg_grads(self):
        TG.apply_tg_grads(self)

    def apply_tg_zero(self):
        TG.apply_tg_zero(self)


def _neuron_error_hook(values):
    """Gradient hook on a neuron module's output: queues the neuron error in
    the trackers `values` (bound here, not the module)."""
    return lambda grad: TG.filter_backward_tg(grad, values)


class TVLNeuronModule(nn.Module):
    """One wrapped layer of the user's model with its dendrites.

    Output: y_main (the main module's output, through the processor's
    post_n1) plus, for each installed dendrite j, the row j of the current
    top weights times o_j, where o_i = f(y_i + sum_{j<i} w_ij * o_j), y_i is
    dendrite layer i's output and f the configured activation; the sum goes
    through the processor's post_n2. In dendrite training the candidates run
    beside it (tg_dendrites.forward_candidates).
    """

    def __init__(self, main_module, name, processor_class=None):
        super().__init__()
        self.name = name
        self.main_module = main_module
        self.out_channels = out_channels_of(main_module)
        num_dimensions = output_dimensions_of(main_module)
        self.this_node_index = torch.tensor(1)
        self.view_tuple = [-1 if d == 1 else 1 for d in range(num_dimensions)]
        self.processor = processor_class() if processor_class else None
        self.dendrite_module = TVLDendriteModule(main_module, name, self.out_channels, 1,
                                                 num_dimensions, processor_class)
        self.dendrites_to_top = nn.ParameterList()
        self.tag_roles()
        tag_wrapped(self)

    def dendrite_outputs(self, *args, **kwargs):
        """The activated outputs o_0 .. o_{d-1} of the installed dendrites."""
        dm = self.dendrite_module
        f = GTL.cfg.get_tvl_forward_function()
        outs = []
        for i in range(dm.num_dendrites):
            processor = dm.processors[i] if dm.processors else None
            a, k = processor.pre_d(*args, **kwargs) if processor is not None else (args, kwargs)
            y = dm.layers[i](*a, **k)
            if processor is not None:
                y = processor.post_d(y)
            for j in range(i):
                y = y + dm.dendrites_to_dendrites[i][j, :].view(self.view_tuple) * outs[j]
            outs.append(f(y))
        return outs

    def forward(self, *args, **kwargs):
        dm = self.dendrite_module
        out = self.main_module(*args, **kwargs)
        if self.processor is not None:
            out = self.processor.post_n1(out)
        outs = self.dendrite_outputs(*args, **kwargs)
        for j, o in enumerate(outs):
            out = out + self.dendrites_to_top[-1][j, :].view(self.view_tuple) * o
        if GTL.tvl_tracker.member_vars["mode"] == "p" and dm.mode == "p":
            _, candidate_nonlinear_outs, _ = TG.forward_candidates(
                dm, self.view_tuple, list(outs), *args, **kwargs)
            if (GTL.cfg.get_learn_dendrites_live() and hasattr(self, "candidate_to_top")
                    and 0 in candidate_nonlinear_outs):
                out = out + self.candidate_to_top.view(self.view_tuple) * candidate_nonlinear_outs[0]
            if self.training and out.requires_grad:
                out.register_hook(_neuron_error_hook(dm.dendrite_values))
        if self.processor is not None:
            out = self.processor.post_n2(out)
        return out

    def install_candidate(self):
        """Makes candidate slot 0 the next dendrite: its layer and weights
        move into the dendrite module, and a new top-weight entry gets one
        more row (zeros, so the output does not change at installation).
        Without candidate slots there is nothing to install."""
        if not len(self.dendrite_module.candidate_module):
            return
        self.dendrite_module.install_candidate(self.main_module)
        rows = [self.dendrites_to_top[-1].detach()] if len(self.dendrites_to_top) else []
        rows.append(zero_weights(1, self.out_channels).detach())
        self.dendrites_to_top.append(nn.Parameter(torch.cat(rows)))
        self.tag_roles()
        tag_wrapped(self)

    def tag_roles(self):
        """Tags every parameter with the mode it trains in: the main module
        and the current top weights train with the neuron ("neuron"; earlier
        top weights are no longer used: "ignored"), the installed dendrites
        and the weights between them are "dendrite", the candidates and
        their weights "candidate"."""
        dm = self.dendrite_module
        TG.set_neuron_parameters(self.main_module)
        TG.set_ignored_parameters(self.dendrites_to_top)
        if len(self.dendrites_to_top):
            self.dendrites_to_top[-1].parameter_type = "neuron"
        TG.set_dendrite_parameters(dm.layers)
        TG.set_dendrite_parameters(dm.dendrites_to_dendrites)
        TG.set_candidate_parameters(dm.candidate_module)
        TG.set_candidate_parameters(dm.dendrites_to_candidates)
        if hasattr(self, "candidate_to_top"):
            self.candidate_to_top.parameter_type = "candidate"
