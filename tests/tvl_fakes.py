"""Small neuron-module-like objects for the compaction and rebuild tests.

`core()` returns the torvelcore modules the compiled modules bind (GTL, TL,
UTL); the tests change settings on GTL.cfg with monkeypatch, so they work the
same with any configuration object that offers the getters.
"""
import types

import torch
import torch.nn as nn


def core():
    """GTL, TL, UTL; the calling test module is skipped while the torvelcore
    stand-in is not on the import path."""
    import pytest
    GTL = pytest.importorskip("torvelcore.globals_torvelcore")
    TL = pytest.importorskip("torvelcore.modules_torvelcore")
    UTL = pytest.importorskip("torvelcore.utils_torvelcore")
    return GTL, TL, UTL


class Proc:
    """A processor that records its calls; pre_d/post_d for dendrite layers,
    post_n1/post_n2 for a main module."""

    def __init__(self, log=None, scale_inputs=1.0, add=0.0):
        self.log = log if log is not None else []
        self.scale_inputs = scale_inputs
        self.add = add

    def pre_d(self, *args, **kwargs):
        self.log.append("pre_d")
        return tuple(a * self.scale_inputs for a in args), dict(kwargs)

    def post_d(self, x):
        self.log.append("post_d")
        return x + self.add

    def post_n1(self, x):
        self.log.append("post_n1")
        return x + self.add

    def post_n2(self, x):
        self.log.append("post_n2")
        return x * 2


class Neuron(nn.Module):
    """What the compaction reads of a neuron module, with `dendrites`
    installed dendrite layers; no forward of its own."""

    def __init__(self, n_in=3, n_out=4, dendrites=2, processors=False, dims=2, node_index=1):
        super().__init__()
        self.main_module = nn.Linear(n_in, n_out)
        dm = nn.Module()
        dm.layers = nn.ModuleList(nn.Linear(n_in, n_out) for _ in range(dendrites))
        dm.processors = [Proc() for _ in range(dendrites)] if processors else []
        dm.dendrites_to_dendrites = nn.ParameterList(
            nn.Parameter(torch.randn(i, n_out)) for i in range(dendrites))
        dm.register_buffer("num_cycles", torch.tensor([0]))
        tracker = types.SimpleNamespace(this_input_dimensions=[0] * dims,
                                        this_node_index=torch.tensor(node_index))
        dm.dendrite_values = [tracker]
        self.dendrite_module = dm
        self.processor = Proc() if processors else None
        self.dendrites_to_top = nn.ParameterList(
            [nn.Parameter(torch.randn(dendrites, n_out))] if dendrites else [])
        self.this_node_index = torch.tensor(node_index)
        for p in self.parameters():
            p.wrapped = True


def use_neuron_class(monkeypatch, module, cls=Neuron):
    """Makes `cls` the neuron module class that module's walk converts."""
    monkeypatch.setattr(module, "TL", types.SimpleNamespace(TVLNeuronModule=cls))


def settings(monkeypatch, cfg, **values):
    """Sets cfg getters: settings(mp, cfg, extra_verbose=True) makes
    cfg.get_extra_verbose() return True for the test."""
    for name, value in values.items():
        monkeypatch.setattr(cfg, "get_" + name, lambda value=value: value, raising=False)


def trained_network(seed=0, steps=5):
    """A stand-in network (a convolution with a processor, then a linear
    layer) trained as torvelcore trains it: neuron training, then two rounds
    of candidate training through the full step cycle, each ending with the
    candidate installed as a dendrite and a little neuron training that
    gives the new top weights their values. Each neuron module then carries
    2 installed dendrites."""
    GTL, TL, UTL = core()
    torch.manual_seed(seed)
    model = nn.Sequential(nn.Conv2d(1, 3, 3), nn.ReLU(), nn.Flatten(), nn.Linear(3 * 27 * 27, 5))
    net = UTL.wrap_network(model, processor_classes={nn.Conv2d: TL.Processor})

    def train(dendrite_mode):
        opt = torch.optim.SGD(UTL.trainable_parameters(net), lr=0.05)
        for _ in range(steps):
            x = torch.randn(4, 1, 29, 29)
            loss = (net(x) - x.flatten(1)[:, :5] ** 2).pow(2).mean()
            loss.backward()
            if dendrite_mode:
                UTL.after_backward(net)
            opt.step()
            UTL.zero_grad(net, opt)

    train(False)
    for _ in range(2):
        UTL.switch_to_dendrite_mode(net)
        train(True)
        UTL.switch_to_neuron_mode(net)
        train(False)
    net.eval()
    return net
