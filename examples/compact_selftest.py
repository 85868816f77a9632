"""Developer self-test of torvelgrad.tg_compact.

A compiled module cannot run as the main program, so its self-test lives
here. From a folder holding the saved system (torvelcore's
UTL.load_system("sigmoid_linear", "system")), with torvelcore importable:

    python examples/compact_selftest.py

It runs the network on a batch of ones (128, 1, 29, 29), compacts it
(tg_compact.blockwise_network) and runs it again (the block layers' own
forward, which stops in the debugger once per block), rebuilds it
(tg_rebuild.refresh_net) and runs it a third time, prints the three outputs
one after another and ends in the debugger. The device is "cuda" when
available, otherwise the CPU. Without the saved system it says which command
makes it (examples/make_selftest_system.py) and exits with status 1.
"""
import os
import pdb
import shlex
import sys

import torch

import torvelcore.modules_torvelcore as TL  # noqa: F401  (the class the walk converts)
import torvelcore.utils_torvelcore as UTL
from torvelgrad import tg_compact
from torvelgrad import tg_rebuild as RB

DEVICE = "cuda" if torch.cuda.is_available() else "cpu"


def ones():
    return torch.ones(128, 1, 29, 29).to(DEVICE)


def load_system():
    try:
        return UTL.load_system("sigmoid_linear", "system")
    except FileNotFoundError as e:
        make = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_selftest_system.py")
        sys.exit(f"compact_selftest: no saved system {e.filename!r} in {os.getcwd()}; make one there with: "
                 f"{shlex.quote(sys.executable)} -P {shlex.quote(make)}")


if __name__ == "__main__":
    net = load_system().to(DEVICE)
    temp = net.forward(ones())
    net = tg_compact.blockwise_network(net)
    temp2 = net.forward(ones())
    net = RB.refresh_net(net)
    temp3 = net.forward(ones())
    print(temp)
    print(temp2)
    print(temp3)
    pdb.set_trace()
