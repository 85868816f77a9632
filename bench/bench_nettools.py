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

The figures are medians of 7 runs (--reps); every run measures all sizes one
after another, in an order that turns from run to run, so that a change in
the machine's load falls on all sizes alike. The check compares the
process's CPU time: on a busy machine a run's wall time also holds the time
it waited for a core, which grows more than in proportion with the run's
length (a run of some milliseconds can finish within its share of a core, one
of seconds cannot), and would make the largest size look worse than it is.
Wall times are shown beside it.

Run from the repository root after scripts/setup.sh (.venv-debian/bin/python
for Debian's torch), pinned to one core for steady figures (about 4 minutes):

    OMP_NUM_THREADS=1 taskset -c 3 .venv/bin/python -P bench/bench_nettools.py

With --durability it measures instead what a durable save costs on a 128 MB
network (two 4096 x 4096 linear layers) in both formats: a direct write
(torch.save / save_file), the same write followed by fsync of the file and of
its folder (what the save adds so that a replaced file survives a power cut),
tg_save_net over an existing file (replaced by a rename), and tg_save_net
over a file with a second hard link (written in place after the new content
is complete). Medians of --reps runs, wall time.
"""
import argparse
import copy
import gc
import os
import sys
import tempfile
import time
import types
from statistics import median

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standin"))

import torch  # noqa: E402
from torch import nn  # noqa: E402

import torvelcore.globals_torvelcore as GTL  # noqa: E402
import torvelcore.utils_torvelcore as UTL  # noqa: E402
import torvelgrad.tg_nettools as NT  # noqa: E402

LINEAR_LIMIT = 1.5
REPS = 7


def network(n, width):
    torch.manual_seed(n)
    return UTL.wrap_network(nn.Sequential(*[nn.Linear(width, width) for _ in range(n)]))


def timed(fn):
    """Wall time and the process's CPU time of one run of fn. The host's
    cyclic garbage collector is paused while it runs: the cost of its full
    collections grows with every object alive in the process (here the other
    networks of the benchmark), not with the work measured."""
    gc.collect()
    gc.disable()
    try:
        wall, cpu = time.perf_counter(), time.process_time()
        fn()
        return time.perf_counter() - wall, time.process_time() - cpu
    finally:
        gc.enable()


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


def durability(reps):
    """Wall times of a direct write, a direct write with its fsyncs and
    tg_save_net, on a 128 MB network."""
    import safetensors.torch

    torch.manual_seed(0)
    net = nn.Sequential(nn.Linear(4096, 4096), nn.Linear(4096, 4096))
    net.tracker_string = "t"
    # a shallow copy: the save drops tracker_string from its copy, not from net
    steps = types.SimpleNamespace(deep_copy_tvl=copy.copy, load_net_from_dict=None)
    NT.UTL, NT.BTL, NT.RB = steps, types.SimpleNamespace(blockwise_network=lambda n: n), \
        types.SimpleNamespace(refresh_net=lambda n: n)
    print(f"128 MB network ({sum(p.numel() for p in net.parameters()) * 4 / 2**20:.0f} MiB of parameters), "
          f"medians of {reps} runs, ms")
    print(f"{'format':12} {'direct write':>13} {'+ fsync':>9} {'tg_save_net':>12} {'in place':>9}")
    with tempfile.TemporaryDirectory(dir=ROOT) as root:
        for safe in (True, False):
            GTL.cfg.set_using_safe_tensors(safe)
            path = os.path.join(root, "net_tvl.pt")

            def direct(sync):
                if safe:
                    safetensors.torch.save_file(net.state_dict(), path)
                else:
                    torch.save(net, path)
                if sync:
                    fd = os.open(path, os.O_RDONLY)
                    os.fsync(fd)
                    os.close(fd)
                    fd = os.open(root, os.O_RDONLY)
                    os.fsync(fd)
                    os.close(fd)

            linked = os.path.join(root, "linked")
            os.makedirs(linked, exist_ok=True)
            NT.tg_save_net(net, linked, "net")
            if not os.path.exists(os.path.join(root, "second")):
                os.link(os.path.join(linked, "net_tvl.pt"), os.path.join(root, "second"))
            times = [[], [], [], []]
            for _ in range(reps):
                times[0].append(timed(lambda: direct(False))[0])
                times[1].append(timed(lambda: direct(True))[0])
                times[2].append(timed(lambda: NT.tg_save_net(net, root, "net"))[0])
                times[3].append(timed(lambda: NT.tg_save_net(net, linked, "net"))[0])
            os.remove(os.path.join(root, "second"))
            fmt = "safetensors" if safe else "pytorch"
            print(f"{fmt:12} " + " ".join(f"{median(t) * 1e3:{w}.0f}" for t, w in zip(times, (13, 9, 12, 9))))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--width", type=int, default=8)
    parser.add_argument("--reps", type=int, default=REPS)
    parser.add_argument("--durability", action="store_true",
                        help="the cost of a durable save on a 128 MB network instead")
    args = parser.parse_args()
    if args.durability:
        return durability(args.reps)
    sizes = sorted(args.sizes)

    failed = False
    print(f"medians of {args.reps} runs, sizes interleaved; the check is on CPU time")
    print(f"{'format':12} {'modules':>8} {'save ms':>9} {'read ms':>9} {'load ms':>9} "
          f"{'CPU us per module: save':>24} {'read':>8} {'load':>8}")
    for safe in (True, False):
        fmt = "safetensors" if safe else "pytorch"
        GTL.cfg.set_using_safe_tensors(safe)
        nets = {n: (network(n, args.width), NT.clean_net(network(n, args.width))) for n in sizes}
        runs = {n: [] for n in sizes}  # per size, one ((wall, cpu) of save, read, load) per repeat
        with tempfile.TemporaryDirectory() as root:
            for rep in range(args.reps):
                # one run of every size per repeat, each repeat in another order, so
                # that a change in the machine's load falls on all sizes alike
                for n in sizes[rep % len(sizes):] + sizes[:rep % len(sizes)]:
                    net, fresh = nets[n]
                    folder = os.path.join(root, str(n))
                    os.makedirs(folder, exist_ok=True)
                    load_it = lambda: NT.load_net(fresh, folder, "net_tvl")  # noqa: E731
                    runs[n].append((timed(lambda: NT.tg_save_net(net, folder, "net")),
                                    timed(read_only(load_it)), timed(load_it)))
        wall, cpu = {}, {}  # per size: medians of save, read, load, per module
        for n in sizes:
            wall[n] = [median(run[i][0] for run in runs[n]) / n for i in range(3)]
            cpu[n] = [median(run[i][1] for run in runs[n]) / n for i in range(3)]
            print(f"{fmt:12} {n:8d} " + " ".join(f"{t * n * 1e3:9.1f}" for t in wall[n])
                  + f" {cpu[n][0] * 1e6:24.1f} {cpu[n][1] * 1e6:8.1f} {cpu[n][2] * 1e6:8.1f}")
        if len(sizes) >= 2:
            mid, top = sizes[-2:]
            for what, i, checked in (("save", 0, True), ("read", 1, True), ("load", 2, False)):
                ratio = cpu[top][i] / cpu[mid][i]
                verdict = ("linear" if ratio <= LINEAR_LIMIT else "NOT linear") if checked \
                    else "shown only: torvelcore's hand-over included"
                print(f"  {fmt} {what}: per-module CPU time at {top} / at {mid} = {ratio:.2f} ({verdict}); "
                      f"wall time {wall[top][i] / wall[mid][i]:.2f}")
                failed |= checked and ratio > LINEAR_LIMIT
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
