"""Save and load cost of the network tools for wrapped networks of 10, 100 and
1,000 neuron modules, in both storage formats.

Each network is a chain of small linear layers wrapped by the torvelcore
stand-in. Saving is tg_save_net (copies, compaction, rebuild, write); loading
is load_net into a fresh network of the same, cleaned, form. "read" is
load_net with the hand-over to torvelcore (UTL.load_net_from_dict) left out:
the part of loading that this package does. The cost per neuron module of
saving and reading must stay flat as the network grows: the run fails
(status 1) when the per-module cost at the largest size exceeds 1.5 times the
cost at the middle size. The full load is shown beside it; its hand-over is
torch's load_state_dict, whose strict key check scans every key of the state
dictionary once per module in torch 1.13.

Run with the project's environment:  .venv/bin/python -P bench/bench_nettools.py
"""
import argparse
import gc
import os
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standin"))

import torch  # noqa: E402
from torch import nn  # noqa: E402

import torvelcore.globals_torvelcore as GTL  # noqa: E402
import torvelcore.utils_torvelcore as UTL  # noqa: E402
import torvelgrad.tg_nettools as NT  # noqa: E402

LINEAR_LIMIT = 1.5


def network(n, width):
    torch.manual_seed(n)
    return UTL.wrap_network(nn.Sequential(*[nn.Linear(width, width) for _ in range(n)]))


def best_seconds(fn, reps):
    """The fastest of `reps` runs. The host's cyclic garbage collector is paused
    while a run is timed: the cost of its full collections grows with every
    object alive in the process (here the other networks of the benchmark),
    not with the work measured."""
    times = []
    for _ in range(reps):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times)


def read_only(fn):
    """Runs fn with tg_nettools handing the state dictionary to nobody."""
    def run():
        utl = NT.UTL
        NT.UTL = types.SimpleNamespace(deep_copy_tvl=utl.deep_copy_tvl,
                                       load_net_from_dict=lambda net, state_dict: net)
        try:
            fn()
        finally:
            NT.UTL = utl
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--width", type=int, default=8)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    failed = False
    print(f"{'format':12} {'modules':>8} {'save ms':>10} {'read ms':>10} {'load ms':>10} "
          f"{'save us/mod':>12} {'read us/mod':>12} {'load us/mod':>12}")
    for safe in (True, False):
        fmt = "safetensors" if safe else "pytorch"
        GTL.cfg.set_using_safe_tensors(safe)
        per_module = {}
        for n in args.sizes:
            net = network(n, args.width)
            fresh = NT.clean_net(network(n, args.width))
            with tempfile.TemporaryDirectory() as folder:
                save = best_seconds(lambda: NT.tg_save_net(net, folder, "net"), args.reps)
                load_it = lambda: NT.load_net(fresh, folder, "net_tvl")  # noqa: E731
                read = best_seconds(read_only(load_it), args.reps)
                load = best_seconds(load_it, args.reps)
            per_module[n] = (save / n, read / n, load / n)
            print(f"{fmt:12} {n:8d} {save * 1e3:10.1f} {read * 1e3:10.1f} {load * 1e3:10.1f} "
                  f"{save / n * 1e6:12.1f} {read / n * 1e6:12.1f} {load / n * 1e6:12.1f}")
        if len(args.sizes) >= 2:
            mid, top = sorted(args.sizes)[-2:]
            for what, i, checked in (("save", 0, True), ("read", 1, True), ("load", 2, False)):
                ratio = per_module[top][i] / per_module[mid][i]
                verdict = ("linear" if ratio <= LINEAR_LIMIT else "NOT linear") if checked \
                    else "shown only: torvelcore's hand-over included"
                print(f"  {fmt} {what}: per-module cost at {top} / at {mid} = {ratio:.2f} ({verdict})")
                failed |= checked and ratio > LINEAR_LIMIT
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
