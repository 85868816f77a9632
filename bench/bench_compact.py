"""Compaction and rebuild cost, and threaded versus inline block forward.

Run from the repository root after scripts/setup.sh:
    .venv/bin/python -P bench/bench_compact.py [--rounds R] [--repeats P] [--busy B]
(.venv-debian/bin/python for Debian's torch). It measures on the cores it may
use: pin it with taskset to measure on fewer, for example
`taskset -c 0-3 .venv/bin/python -P bench/bench_compact.py --threads-only`
for the 1-thread figure on 4 cores.

Sections, in the order they run:
1. Threaded mode at torch's default intra-op thread count (never set, as a
   user who leaves it) and at the counts of --counts (default 1, 2, 4, 8),
   each set with torch.set_num_threads as a training script sets it. Each
   count runs in a fresh process, so that no setting carries over; the
   counts take turns, --repeats times, and each figure is the median over
   those turns of the medians of one run.
   - The conv block: one block with 4 heavy dendrite layers (Conv2d 64->64,
     3x3, on 8x64x32x32 inputs) and its main module: inline and threaded
     forward interleaved (with a pause before each call, so that no thread
     team of the call before competes), wall time and the process's CPU
     time, their ratios.
     With --busy B, B busy-looping processes share the cores (they inherit
     this process's CPU affinity) while it runs, for the loaded case.
   - The small network: 3 neuron modules (Linear 32->32, 2 installed
     dendrites each, input 16x32) compacted and rebuilt, one threaded call of
     the whole network (3 blocks of 3 threads), against inline and against
     the threaded call at 1 intra-op thread.
2. The combination after the joins alone (layers that hand back copies of
   fixed outputs), compiled against the same steps run as host operations.
3. Compaction (tg_compact.blockwise_network) and rebuild (tg_rebuild.refresh_net)
   of stand-in networks of 10, 100 and 1,000 neuron modules with 2 installed
   dendrites each: seconds in total and per module (the per-module figure
   staying flat shows the cost grows linearly); --threads-only skips it.
"""
import argparse
import json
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


# Pause before each timed call: after its work an OpenMP thread team spins
# for a while before it sleeps, and would compete with the next call.
PAUSE = 0.02


def interleaved(runs, rounds):
    """Medians of wall and CPU time of each of `runs` (name -> function),
    the runs taking turns `rounds` times after one warm-up call each."""
    for run in runs.values():
        run()
    wall = {name: [] for name in runs}
    cpu = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            time.sleep(PAUSE)
            start_wall, start_cpu = time.perf_counter(), time.process_time()
            run()
            wall[name].append(time.perf_counter() - start_wall)
            cpu[name].append(time.process_time() - start_cpu)
    return {name: (median(wall[name]), median(cpu[name])) for name in runs}


def in_mode(net, threaded):
    def run():
        tg_rebuild.doing_threading = threaded
        net(run.x)
    return run


def measure_threads(count, rounds, busy):
    """Section 1 for one intra-op thread count, in this process."""
    cores = len(os.sched_getaffinity(0))
    if count != "default":
        torch.set_num_threads(int(count))
    result = {"threads": torch.get_num_threads(), "cores": cores}
    torch.manual_seed(0)
    conv = tg_rebuild.refresh_net(tg_compact.blockwise_network(
        wrapped_network(1, 4, lambda: nn.Conv2d(64, 64, 3, padding=1))))
    small = tg_rebuild.refresh_net(tg_compact.blockwise_network(
        wrapped_network(3, 2, lambda: nn.Linear(32, 32))))
    spinners = busy_processes(busy)
    try:
        with torch.no_grad():
            for net, x, name, net_rounds in ((conv, torch.randn(8, 64, 32, 32), "conv", rounds),
                                             (small, torch.randn(16, 32), "small", 10 * rounds)):
                outs = []
                for threaded in (False, True):
                    tg_rebuild.doing_threading = threaded
                    outs.append(net(x))
                assert torch.equal(outs[0], outs[1])
                runs = {"inline": in_mode(net, False), "threaded": in_mode(net, True)}
                for run in runs.values():
                    run.x = x
                result[name] = interleaved(runs, net_rounds)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
        tg_rebuild.doing_threading = False
    return result


def bench_threads(rounds, repeats, busy, set_counts):
    counts = ("default", "1") + tuple(c for c in set_counts if c != "1")
    runs = {count: [] for count in counts}
    for _ in range(repeats):
        for count in counts:
            child = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--count", count,
                                    "--rounds", str(rounds), "--busy", str(busy)],
                                   capture_output=True, text=True, check=True)
            runs[count].append(json.loads(child.stdout.strip().splitlines()[-1]))

    def figure(count, block, mode, kind):
        return median(r[block][mode][kind] for r in runs[count])

    one_thread_call = figure("1", "small", "threaded", 0)
    cores = runs["1"][0]["cores"]
    print()
    print(f"threaded mode, torch {torch.__version__}, {cores} cores, {busy} busy processes, "
          f"medians of {repeats} runs of {rounds} (conv) and {10 * rounds} (small) interleaved rounds, "
          f"{1000 * PAUSE:.0f} ms pause before each call")
    print("conv block: 4 dendrites + main module, Conv2d 64->64 3x3, input 8x64x32x32; "
          "small network: 3 x Linear 32->32 with 2 dendrites each, input 16x32, one call")
    print(f"{'intra-op threads':<20} {'conv inline ms':>14} {'threaded ms':>11} {'speed':>6} {'cpu':>6}   "
          f"{'small inline ms':>15} {'threaded ms':>11} {'vs 1 thread':>11}")
    for count in counts:
        threads = runs[count][0]["threads"]
        label = "default" if count == "default" else "set"
        conv_inline, conv_threaded = figure(count, "conv", "inline", 0), figure(count, "conv", "threaded", 0)
        cpu_ratio = figure(count, "conv", "threaded", 1) / figure(count, "conv", "inline", 1)
        small_threaded = figure(count, "small", "threaded", 0)
        print(f"{f'{label} ({threads})':<20} {1000 * conv_inline:>14.1f} {1000 * conv_threaded:>11.1f} "
              f"{conv_inline / conv_threaded:>5.2f}x {cpu_ratio:>5.2f}x   "
              f"{1000 * figure(count, 'small', 'inline', 0):>15.2f} {1000 * small_threaded:>11.2f} "
              f"{small_threaded / one_thread_call:>10.2f}x")
    print("speed: inline / threaded wall time; cpu: threaded / inline process CPU time; "
          "vs 1 thread: the small network's threaded call against its threaded call at 1 thread")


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
    parser.add_argument("--rounds", type=int, default=15, help="timed conv block forwards per mode and run")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each intra-op thread count")
    parser.add_argument("--busy", type=int, default=0, help="busy processes sharing the cores")
    parser.add_argument("--counts", default="1,2,4,8",
                        help="intra-op thread counts to set, besides torch's default (comma-separated)")
    parser.add_argument("--threads-only", action="store_true", help="skip sections 2 and 3")
    parser.add_argument("--count", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.count:  # one run of section 1, in a process of its own
        print(json.dumps(measure_threads(options.count, options.rounds, options.busy)))
        sys.exit(0)
    bench_threads(options.rounds, options.repeats, options.busy, options.counts.split(","))
    if not options.threads_only:
        bench_combination(options.rounds)
        bench_walks()
