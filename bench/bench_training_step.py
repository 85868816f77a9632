"""Benchmark of one full candidate-training step of one neuron module, the
compiled tg_dendrites against its plain-Python form (bench/plain_step.py)
in the same run, one torch thread.

A step: the neuron module's forward (main layer, installed dendrites,
forward_candidates), the user's backward with the neuron-error hook,
apply_tg_grads, apply_tg_zero. Medians in microseconds, per step and per
phase, the two forms interleaved step by step; then 10,000 full cycles with
2 candidate slots and the resident memory along the way.

Both forms read their settings from the stand-in's own configuration object
(torvelcore.globals_torvelcore.cfg), whose getters are plain methods, as a
user's run reads them. Run from the repository root after scripts/setup.sh
(.venv-debian/bin/python for Debian's torch), pinned to one core for steady
figures:

    OMP_NUM_THREADS=1 taskset -c 3 .venv/bin/python -P bench/bench_training_step.py [--quick]
"""
import os
import statistics
import sys
import time

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "standin")]

import step_fakes as sf  # noqa: E402
from step_fakes import plain_step  # noqa: E402
from torvelcore import globals_torvelcore  # noqa: E402
from torvelgrad import tg_dendrites  # noqa: E402

CASES = [
    ("Linear 16->16, batch 8", "linear", (8, 16, 16), 2000),
    ("Linear 256->256, batch 128", "linear", (128, 256, 256), 300),
    ("Conv2d 16->32, 8x16x16", "conv", (8, 16, 32, 16), 100),
]
PHASES = ("forward", "backward", "grads", "zero")


def timed_cycle(impl, case, times):
    x = case.x
    t0 = time.perf_counter_ns()
    dendrite_outs = [layer(x) for layer in case.dendrite_layers]
    out = case.main(x)
    for j, o in enumerate(dendrite_outs):
        out = out + o * (j + 1)
    impl.forward_candidates(case.dm, case.view_tuple, dendrite_outs, x)
    out.register_hook(lambda g: impl.filter_backward_tg(g, case.dm.dendrite_values))
    t1 = time.perf_counter_ns()
    (out * out).mean().backward()
    t2 = time.perf_counter_ns()
    impl.apply_tg_grads(case.dm)
    t3 = time.perf_counter_ns()
    impl.apply_tg_zero(case.dm)
    t4 = time.perf_counter_ns()
    for name, a, b in zip(PHASES, (t0, t1, t2, t3), (t1, t2, t3, t4)):
        times[name].append((b - a) / 1000)
    times["step"].append((t4 - t0) / 1000)


def measure(cases, steps):
    """Both forms step by step in turn, so that a change of load on the
    machine falls on both alike. cases: {name: (impl, case)}."""
    times = {name: {p: [] for p in PHASES + ("step",)} for name in cases}
    for i in range(min(50, steps) + steps):  # warm-up, also past the exact-mean phase
        for name, (impl, case) in cases.items():
            timed_cycle(impl, case, times[name] if i >= min(50, steps) else {p: [] for p in times[name]})
    return {name: {p: statistics.median(v) for p, v in t.items()} for name, t in times.items()}


def standin_gtl(global_candidates, initial_correlation_batches):
    """The stand-in's globals module with a fresh configuration, in
    dendrite training."""
    gtl = globals_torvelcore
    gtl.cfg = globals_torvelcore.Config()
    gtl.cfg.set_global_candidates(global_candidates)
    gtl.cfg.set_initial_correlation_batches(initial_correlation_batches)
    gtl.tvl_tracker.member_vars["mode"] = "p"
    return gtl


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def memory_run(cycles=10_000):
    tg_dendrites.GTL = standin_gtl(global_candidates=2, initial_correlation_batches=100)
    case = sf.make_module("linear", slots=2, dendrites=2, shape=(8, 16, 16))
    marks = {}
    for i in range(1, cycles + 1):
        sf.full_cycle(tg_dendrites, case)
        assert all(t.dendrite_outs == [[]] and t.current_parent_d == [[]]
                   for t in case.dm.dendrite_values), "a queue kept an entry"
        if i in (100, 1000, 5000, cycles):
            marks[i] = rss_kib()
    return marks


def main():
    quick = "--quick" in sys.argv
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} thread; medians in microseconds")
    header = f"{'case':28s} {'slots':>5s} {'dend':>4s} {'impl':>8s} " + " ".join(
        f"{p:>9s}" for p in PHASES + ("step",))
    print(header)
    for label, kind, shape, steps in CASES:
        steps = max(20, steps // 10) if quick else steps
        for slots in (1, 2):
            for dendrites in (0, 2):
                gtl = standin_gtl(global_candidates=slots, initial_correlation_batches=10)
                plain_step.GTL = tg_dendrites.GTL = gtl
                results = measure({
                    "plain": (plain_step, sf.make_module(kind, slots, dendrites, shape=shape)),
                    "compiled": (tg_dendrites, sf.make_module(kind, slots, dendrites, shape=shape)),
                }, steps)
                for name in ("plain", "compiled"):
                    print(f"{label:28s} {slots:5d} {dendrites:4d} {name:>8s} " + " ".join(
                        f"{results[name][p]:9.1f}" for p in PHASES + ("step",)))
                ratio = {p: results["plain"][p] / results["compiled"][p] for p in PHASES + ("step",)}
                print(f"{'':28s} {'':5s} {'':4s} {'ratio':>8s} " + " ".join(
                    f"{ratio[p]:8.2f}x" for p in PHASES + ("step",)))
    marks = memory_run(1000 if quick else 10_000)
    print("resident memory over full cycles (2 candidate slots), KiB: " +
          ", ".join(f"after {k}: {v}" for k, v in marks.items()))
    print("every queue of every slot was empty after every cycle")


if __name__ == "__main__":
    main()
