"""Compaction and rebuild cost, and threaded versus inline block forward.

Run from the repository root after scripts/setup.sh:
    .venv/bin/python bench/bench_compact.py

1. Compaction (tg_compact.blockwise_network) and rebuild (tg_rebuild.refresh_net)
   of stand-in networks of 10, 100 and 1,000 neuron modules with 2 installed
   dendrites each: seconds in total and per module (the per-module figure
   staying flat shows the cost grows linearly).
2. One block with 4 heavy dendrite layers (Conv2d 64->64, 3x3, on 32x32
   inputs) and its main module, rebuilt into a threaded module: forward time
   inline and threaded, with torch's intra-op threads set to 1, and their
   ratio.
"""
import os
import sys
import time

import torch
import torch.nn as nn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standin"))

import torvelcore.utils_torvelcore as UTL  # noqa: E402
from torvelgrad import tg_compact, tg_rebuild  # noqa: E402


def wrapped_network(modules, dendrites, make_layer):
    net = UTL.wrap_network(nn.Sequential(*[make_layer() for _ in range(modules)]))
    for nm in UTL.neuron_modules(net):
        for _ in range(dendrites):
            nm.install_candidate()
    return net


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench_walks():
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


def bench_threads():
    torch.set_num_threads(1)
    net = wrapped_network(1, 4, lambda: nn.Conv2d(64, 64, 3, padding=1))
    net = tg_rebuild.refresh_net(tg_compact.blockwise_network(net))
    block = net[0]
    x = torch.randn(8, 64, 32, 32)
    results = {}
    with torch.no_grad():
        for threaded in (False, True, False, True):
            tg_rebuild.doing_threading = threaded
            block(x)  # warm-up
            results[threaded] = min(results.get(threaded, float("inf")), best_of(5, lambda: block(x)))
        tg_rebuild.doing_threading = True
        threaded_out = block(x)
        tg_rebuild.doing_threading = False
        assert torch.allclose(threaded_out, block(x), atol=1e-5)
    inline, threaded = results[False], results[True]
    print()
    print("block forward, 4 dendrite layers + main module (Conv2d 64->64 3x3, input 8x64x32x32), "
          f"intra-op threads 1, {os.cpu_count()} cores")
    print(f"inline   {1000 * inline:8.2f} ms")
    print(f"threaded {1000 * threaded:8.2f} ms")
    print(f"speed-up (inline / threaded) {inline / threaded:.2f}x")


if __name__ == "__main__":
    bench_walks()
    bench_threads()
