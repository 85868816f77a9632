"""Utilities of the stand-in: wrapping a model, switching between neuron
training ("n") and dendrite training ("p"), the training-loop helpers, deep
copy and loading of networks, and the text/tensor helpers."""
import copy

import torch
import torch.nn as nn

import torvelcore.globals_torvelcore as GTL
import torvelcore.modules_torvelcore as MTL
import torvelgrad.tg_dendrites as TG

# Parameter attributes that a deep copy keeps (torch's parameter copy drops
# them).
PARAMETER_TAGS = ("wrapped", "parameter_type")


def wrap_network(model, layer_types=(nn.Linear, nn.Conv2d), processor_classes=None):
    """Replaces every layer of the given types, at any depth, by a
    TVLNeuronModule named after its path ("features.0"). processor_classes
    maps a layer type to the processor class its neuron module uses. Returns
    the model (a neuron module when the model itself is such a layer)."""
    processor_classes = processor_classes or {}

    def wrap(layer, name):
        return MTL.TVLNeuronModule(layer, name, processor_classes.get(type(layer)))

    def walk(module, prefix):
        for child_name, child in list(module.named_children()):
            path = prefix + child_name
            if isinstance(child, MTL.TVLNeuronModule):
                continue
            if isinstance(child, layer_types):
                setattr(module, child_name, wrap(child, path))
            else:
                walk(child, path + ".")

    if isinstance(model, layer_types):
        model = wrap(model, "")
    else:
        walk(model, "")
    model.tracker_string = "torvelcore stand-in"
    return model


def neuron_modules(net):
    """The neuron modules of a network, in module order."""
    return [m for m in net.modules() if isinstance(m, MTL.TVLNeuronModule)]


def dendrite_modules(net):
    """The dendrite modules of a network's neuron modules."""
    return [nm.dendrite_module for nm in neuron_modules(net)]


def switch_to_dendrite_mode(net):
    """Starts dendrite training: the candidates of every neuron module learn,
    the wrapped layers do not."""
    GTL.tvl_tracker.member_vars["mode"] = "p"
    for nm in neuron_modules(net):
        dm = nm.dendrite_module
        dm.mode = "p"
        TG.set_module_p_tg(nm)
        TG.create_extra_tensors(dm)
        for j in range(len(dm.candidate_module)):
            TG.init_candidates(dm, j)
        for tracker in dm.dendrite_values:
            TG.reinitialize_for_tg(tracker)
        nm.tag_roles()
        TG.load_tagger_values(nm)


def switch_to_neuron_mode(net):
    """Ends dendrite training: every neuron module installs its candidate of
    slot 0 as a new dendrite and gets fresh candidates; the wrapped layers
    (and the top weights) learn again."""
    for nm in neuron_modules(net):
        dm = nm.dendrite_module
        nm.install_candidate()
        TG.set_module_n_tg(nm)
        TG.set_tg_mode(dm, "n")
        dm.mode = "n"
    GTL.tvl_tracker.member_vars["mode"] = "n"


def trainable_parameters(net):
    """The parameters that train in the current run mode, by their role:
    "candidate" in dendrite training; in neuron training "neuron" and
    untagged ones, plus "dendrite" when dendrites learn live."""
    if GTL.tvl_tracker.member_vars["mode"] == "p":
        roles = {"candidate"}
    else:
        roles = {"neuron", None}
        if GTL.cfg.get_learn_dendrites_live():
            roles.add("dendrite")
    return [p for p in net.parameters() if getattr(p, "parameter_type", None) in roles]


def after_backward(net):
    """Call after loss.backward(): in dendrite training, every dendrite module
    forms its candidate loss, back-propagates it and updates its statistics."""
    if GTL.tvl_tracker.member_vars["mode"] != "p":
        return
    for dm in dendrite_modules(net):
        if dm.mode == "p" and dm.training:
            dm.apply_tg_grads()


def zero_grad(net, optimizer):
    """Zeroes the optimiser's gradients and empties what is left in the
    candidate queues."""
    optimizer.zero_grad()
    for dm in dendrite_modules(net):
        dm.apply_tg_zero()


def deep_copy_tvl(net):
    """An independent deep copy of a network, tracker_string and parameter
    tags included. The trackers' queues may hold tensors with autograd graphs,
    which cannot be deep-copied: the copy gets empty queues and the original
    keeps its entries."""
    set_aside = []
    for tracker in net.modules():
        if isinstance(tracker, MTL.ValueTracker):
            for name in MTL.VALUE_TRACKER_ARRAYS:
                queues = getattr(tracker, name)
                set_aside.append((tracker, name, queues))
                setattr(tracker, name, [[] for _ in queues])
    try:
        net_copy = copy.deepcopy(net)
    finally:
        for tracker, name, queues in set_aside:
            setattr(tracker, name, queues)
    for original, copied in zip(net.parameters(), net_copy.parameters()):
        for tag in PARAMETER_TAGS:
            if hasattr(original, tag):
                setattr(copied, tag, getattr(original, tag))
    return net_copy


def load_net_from_dict(net, state_dict):
    """Loads a state dictionary into the network and returns the network."""
    net.load_state_dict(state_dict)
    return net


def string_to_tensor(text):
    """The character codes of a text as an int64 tensor."""
    return torch.tensor([ord(c) for c in text], dtype=torch.int64)


def tensor_to_string(tensor):
    """The text whose character codes the tensor holds."""
    return "".join(chr(c) for c in tensor.tolist())


def load_system(name, folder):
    """Reads a whole network saved with torch.save as folder/name.pt."""
    return torch.load(folder + "/" + name + ".pt", weights_only=False)
