"""Helpers shared by the network-tool tests and the fresh interpreter
processes they start: small networks, and recording stand-ins for the base
package's services and for the compaction and rebuild steps, and a file's
inode flags."""
import array
import copy
import fcntl
import os
import types

import torch
from torch import nn


class Config:
    """The two settings the tools read, through getters as torvelcore has them."""

    def __init__(self, using_safe_tensors=False, count_training_params=False):
        self.using_safe_tensors = using_safe_tensors
        self.count_training_params = count_training_params

    def get_using_safe_tensors(self):
        return self.using_safe_tensors

    def get_count_training_params(self):
        return self.count_training_params


class TinyNet(nn.Module):
    """Two linear layers and the tracker string a wrapped network carries."""

    def __init__(self, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.first = nn.Linear(3, 4)
        self.second = nn.Linear(4, 2)
        self.tracker_string = "tracker state"

    def forward(self, x):
        return self.second(torch.relu(self.first(x)))


class Steps:
    """Stand-ins for UTL, BTL and RB that record what they were handed.

    deep_copy_tvl is a real deep copy; blockwise_network marks the network it
    compacts in place; refresh_net marks the network it rebuilds."""

    def __init__(self):
        self.calls = []
        self.UTL = types.SimpleNamespace(deep_copy_tvl=self.deep_copy_tvl,
                                         load_net_from_dict=self.load_net_from_dict)
        self.BTL = types.SimpleNamespace(blockwise_network=self.blockwise_network)
        self.RB = types.SimpleNamespace(refresh_net=self.refresh_net)

    def deep_copy_tvl(self, net):
        self.calls.append(("copy", net))
        return copy.deepcopy(net)

    def load_net_from_dict(self, net, state_dict):
        self.calls.append(("load", net))
        net.load_state_dict(state_dict)
        return net

    def blockwise_network(self, net):
        self.calls.append(("compact", net))
        net.compacted = True
        return net

    def refresh_net(self, net):
        self.calls.append(("rebuild", net))
        net.rebuilt = True
        return net

    def names(self):
        return [step for step, _ in self.calls]


def use_stand_ins(nt, steps, cfg):
    """Points tg_nettools' globals at the stand-ins; returns the old values."""
    old = {k: getattr(nt, k) for k in ("GTL", "UTL", "BTL", "RB")}
    nt.GTL = types.SimpleNamespace(cfg=cfg)
    nt.UTL, nt.BTL, nt.RB = steps.UTL, steps.BTL, steps.RB
    return old


def wrapped_model(seed, dendrites=2):
    """A small model wrapped by the torvelcore stand-in, each neuron module
    with `dendrites` installed dendrites, every parameter drawn at random so
    that the dendrites and the weights between them count in the output."""
    import torvelcore.utils_torvelcore as UTL

    torch.manual_seed(seed)
    net = UTL.wrap_network(nn.Sequential(nn.Linear(3, 5), nn.ReLU(), nn.Linear(5, 2)))
    for neuron_module in UTL.neuron_modules(net):
        for _ in range(dendrites):
            neuron_module.install_candidate()
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(torch.randn_like(p))
    return net


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
FS_NODUMP_FL, FS_NOATIME_FL = 0x40, 0x80


def inode_flags(path, add=0):
    """The inode flags (chattr) of the file at path, after adding `add`;
    None where its file system has none."""
    fd = os.open(path, os.O_RDONLY)
    try:
        value = array.array("l", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, value)
        if add:
            value[0] |= add
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, value)
        return value[0]
    except OSError:
        return None
    finally:
        os.close(fd)
