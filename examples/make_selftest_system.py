"""Writes system/sigmoid_linear.pt in the current folder: the saved system
that examples/compact_selftest.py loads (torvelcore's
UTL.load_system("sigmoid_linear", "system")), made with the torvelcore
stand-in. From the repository root:

    .venv/bin/python -P examples/make_selftest_system.py
    PYTHONPATH=standin .venv/bin/python -P examples/compact_selftest.py

The system is a small network of linear layers on (1, 29, 29) inputs, the
self-test's input, each layer wrapped in a neuron module whose dendrites use
the stand-in's sigmoid activation. It is trained as torvelcore trains: neuron
training, then two rounds of candidate training, each ending with the
candidate installed as a dendrite and a little neuron training, so that every
neuron module carries 2 dendrites for the compaction to fold in. The whole
module is saved with torch.save; loading it needs the stand-in importable
again (PYTHONPATH=standin), since the file names its classes.
"""
import os
import sys

import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standin"))

import torvelcore.globals_torvelcore as GTL  # noqa: E402
import torvelcore.utils_torvelcore as UTL  # noqa: E402

FOLDER, NAME = "system", "sigmoid_linear"
STEPS = 20


def train(net, steps=STEPS):
    """A few steps on random inputs towards a fixed nonlinear target; in
    dendrite mode with the candidate step after each backward pass."""
    dendrite_mode = GTL.tvl_tracker.member_vars["mode"] == "p"
    opt = torch.optim.SGD(UTL.trainable_parameters(net), lr=0.05)
    for _ in range(steps):
        x = torch.randn(16, 1, 29, 29)
        target = x.flatten(1)[:, :4] ** 2
        loss = (net(x) - target).pow(2).mean()
        loss.backward()
        if dendrite_mode:
            UTL.after_backward(net)
        opt.step()
        UTL.zero_grad(net, opt)


def main():
    GTL.cfg.set_verbose(False)
    torch.manual_seed(0)
    net = UTL.wrap_network(nn.Sequential(nn.Flatten(), nn.Linear(29 * 29, 16), nn.ReLU(), nn.Linear(16, 4)))
    train(net)
    for _ in range(2):
        UTL.switch_to_dendrite_mode(net)
        train(net)
        UTL.switch_to_neuron_mode(net)
        train(net)
    net.eval()
    os.makedirs(FOLDER, exist_ok=True)
    path = os.path.join(FOLDER, NAME + ".pt")
    torch.save(net, path)
    print(f"wrote {os.path.abspath(path)}")


if __name__ == "__main__":
    main()
