"""Compaction and rebuild cost, and threaded versus inline block forward.

Run from the repository root after scripts/setup.sh (.venv-debian/bin/python
for Debian's torch), pinned to the cores to measure on:
    taskset -c 0-3 .venv/bin/python -P bench/bench_compact.py [--rounds R] [--busy B]

Sections, in the order they run:
1. One block with 4 heavy dendrite layers (Conv2d 64->64, 3x3, on 32x32
   inputs) and its main module, rebuilt into a threaded module, torch's
   intra-op threads set to 1: inline and threaded forward side by side in one
   interleaved run, wall time and the process's CPU time (medians), and their
   ratios. With --busy B, B busy-looping processes share the cores (they
   inherit this process's CPU affinity) while it runs, for the loaded case.
2. The combination after the joins alone (layers that hand back copies of
   fixed outputs), compiled against the same steps run as host operations.
3. Compaction (tg_compact.blockwise_network) and rebuild (tg_rebuild.refresh_net)
   of stand-in networks of 10, 100 and 1,000 neuron modules with 2 installed
   dendrites each: seconds in total and per module (the per-module figure
   staying flat shows the cost grows linearly); --threads-only skips it.
"""
import argparse
import os
import subprocess
import sys
import time
from statistics import median

import torch
import torch.nn as nn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standin"))

import torvelcore.globals_torvelcore as GTL  # noqa: E402
import torvelcore.utils_torvelcore as UTL  # noqa: E402
from torvelgrad import tg_compact, tg_rebuild  # noqa: E402


def wrapped_network(modules, dendrites, make_layer):
    net = UTL.wrap_network(nn.Sequential(*[make_layer() for _ in range(modules)]))
    for nm in UTL.neuron_modules(net):
        for _ in range(dendrites):
            nm.install_candidate()
    return net


def bench_walks():
    print()
    print("compaction + rebuild, 2 installed dendrites per neuron module")
    print(f"{'modules':>8} {'compact s':>10} {'rebuild s':>10} {'total s':>9} {'per module ms':>14}")
    for modules in (10, 100, 1000):
        nets = [wrapped_network(modules, 2, lambda: nn.Linear(16, 16)) for _ in range(3)]
        compact_t, rebuild_t = [], []
        for net in nets:
            start = time.perf_counter()
            net = tg_compact.blockwise_network(net)
            compact_t.append(time.perf_counter() - start)
            start = time.perf_counter()
            tg_rebuild.refresh_net(net)
            rebuild_t.append(time.perf_counter() - start)
            assert type(net[0]) is tg_rebuild.TVLModulePyThread
        c, r = min(compact_t), min(rebuild_t)
        print(f"{modules:>8} {c:>10.4f} {r:>10.4f} {c + r:>9.4f} {1000 * (c + r) / modules:>14.3f}")


def busy_processes(count):
    """Processes that spin until killed, on the cores this process may use."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def bench_threads(rounds, busy):
    torch.set_num_threads(1)
    net = wrapped_network(1, 4, lambda: nn.Conv2d(64, 64, 3, padding=1))
    net = tg_rebuild.refresh_net(tg_compact.blockwise_network(net))
    block = net[0]
    x = torch.randn(8, 64, 32, 32)
    wall = {False: [], True: []}
    cpu = {False: [], True: []}
    spinners = busy_processes(busy)
    try:
        with torch.no_grad():
            outs = {}
            for threaded in (False, True):  # warm-up
                tg_rebuild.doing_threading = threaded
                outs[threaded] = block(x)
            assert torch.equal(outs[False], outs[True])
            for _ in range(rounds):
                for threaded in (False, True):
                    tg_rebuild.doing_threading = threaded
                    start_wall, start_cpu = time.perf_counter(), time.process_time()
                    block(x)
                    wall[threaded].append(time.perf_counter() - start_wall)
                    cpu[threaded].append(time.process_time() - start_cpu)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
        tg_rebuild.doing_threading = False
    cores = len(os.sched_getaffinity(0))
    print()
    print("block forward, 4 dendrite layers + main module (Conv2d 64->64 3x3, input 8x64x32x32), "
          f"intra-op threads 1, {cores} cores, {busy} busy processes, medians of {rounds}")
    print(f"{'':9} {'wall ms':>9} {'cpu ms':>9}")
    for threaded, name in ((False, "inline"), (True, "threaded")):
        print(f"{name:9} {1000 * median(wall[threaded]):>9.2f} {1000 * median(cpu[threaded]):>9.2f}")
    print(f"speed-up (inline / threaded wall) {median(wall[False]) / median(wall[True]):.2f}x, "
          f"cpu (threaded / inline) {median(cpu[True]) / median(cpu[False]):.2f}x")


class Replay(nn.Module):
    """Hands back a fresh copy of a fixed output, whatever the input."""

    def __init__(self, out):
        super().__init__()
        self.out = out

    def forward(self, x):
        return self.out.clone()


def host_combination(block, x, activation):
    """The combination after the joins, as host operations."""
    outs = [layer(x) for layer in block.layer_array]
    for out_index in range(len(outs)):
        current = outs[out_index]
        for in_index in range(out_index):
            current.add_(block.skip_weights[out_index][in_index, :].view(block.view_tuple.tolist())
                         .to(current.device) * outs[in_index])
        if out_index < len(outs) - 1:
            current = activation(current)
        outs[out_index] = current
    return current


def bench_combination(rounds):
    torch.set_num_threads(1)
    net = wrapped_network(1, 4, lambda: nn.Conv2d(64, 64, 3, padding=1))
    net = tg_rebuild.refresh_net(tg_compact.blockwise_network(net))
    block = net[0]
    for i, layer in enumerate(list(block.layer_array)):
        block.layer_array[i] = Replay(torch.randn(8, 64, 32, 32))
    tg_rebuild.doing_threading = False
    x = torch.randn(1)
    activation = GTL.cfg.get_tvl_forward_function()
    times = {"compiled": [], "host": []}
    with torch.no_grad():
        assert torch.equal(block(x), host_combination(block, x, activation))
        for _ in range(rounds):
            for name, run in (("compiled", lambda: block(x)), ("host", lambda: host_combination(block, x, activation))):
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
    compiled, host = median(times["compiled"]), median(times["host"])
    print()
    print("combination after the joins (5 outputs 8x64x32x32, copies included), intra-op threads 1, "
          f"medians of {rounds}")
    print(f"compiled {1000 * compiled:8.2f} ms   host operations {1000 * host:8.2f} ms   "
          f"speed-up {host / compiled:.2f}x")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="timed forward calls per mode")
    parser.add_argument("--busy", type=int, default=0, help="busy processes sharing the cores")
    parser.add_argument("--threads-only", action="store_true", help="skip the walks (section 3)")
    options = parser.parse_args()
    # The block forwards first: the walks leave the heap in a state that
    # makes later allocations on the caller's thread cheaper than on new
    # threads, which would tilt the inline/threaded comparison.
    bench_threads(options.rounds, options.busy)
    bench_combination(options.rounds)
    if not options.threads_only:
        bench_walks()
