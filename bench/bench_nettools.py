"""Save and load cost of the network tools for wrapped networks of 10, 100 and
1,000 neuron modules, in both storage formats.

Each network is a chain of small linear layers wrapped by the torvelcore
stand-in. Saving is tg_save_net (copies, compaction, rebuild, write); loading
is load_net into a fresh network of the same, cleaned, form. The cost per
neuron module must stay flat as the network grows: the run fails (status 1)
when the per-module cost at the largest size exceeds 1.5 times the cost at
the middle size.

Run with the project's environment:  .venv/bin/python -P bench/bench_nettools.py
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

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


def median_seconds(fn, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--width", type=int, default=8)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()

    failed = False
    print(f"{'format':12} {'modules':>8} {'save ms':>10} {'load ms':>10} "
          f"{'save us/mod':>12} {'load us/mod':>12}")
    for safe in (True, False):
        fmt = "safetensors" if safe else "pytorch"
        GTL.cfg.set_using_safe_tensors(safe)
        per_module = {}
        for n in args.sizes:
            net = network(n, args.width)
            fresh = NT.clean_net(network(n, args.width))
            with tempfile.TemporaryDirectory() as folder:
                save = median_seconds(lambda: NT.tg_save_net(net, folder, "net"), args.reps)
                load = median_seconds(lambda: NT.load_net(fresh, folder, "net_tvl"), args.reps)
            per_module[n] = (save / n, load / n)
            print(f"{fmt:12} {n:8d} {save * 1e3:10.1f} {load * 1e3:10.1f} "
                  f"{save / n * 1e6:12.1f} {load / n * 1e6:12.1f}")
        if len(args.sizes) >= 2:
            mid, top = sorted(args.sizes)[-2:]
            for what, i in (("save", 0), ("load", 1)):
                ratio = per_module[top][i] / per_module[mid][i]
                verdict = "linear" if ratio <= LINEAR_LIMIT else "NOT linear"
                print(f"  {fmt} {what}: per-module cost at {top} / at {mid} = {ratio:.2f} ({verdict})")
                failed |= ratio > LINEAR_LIMIT
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
