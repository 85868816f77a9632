"""Dendrite training end to end on the torvelcore stand-in.

A small network (a Conv2d and a Linear layer, each wrapped in a neuron
module) first learns a regression task in neuron mode. The task holds a part
that the network cannot fit (a product of input features), so the neurons
keep a residual error that a candidate dendrite can learn to follow. The
network is then switched to dendrite mode and the candidates are trained
through the full step cycle:

    forward (the neuron modules call tg_dendrites.forward_candidates)
    loss.backward()          (the neuron-error hook queues each error)
    UTL.after_backward(net)  (apply_tg_grads: candidate loss, statistics)
    optimiser step
    UTL.zero_grad(net, opt)  (apply_tg_zero)

Each stage is a function, so that later stages (compaction, saving and
loading) can be appended to main().
"""
import os
import sys
import time

import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "standin"))

import torvelcore.globals_torvelcore as GTL  # noqa: E402
import torvelcore.utils_torvelcore as UTL  # noqa: E402

SEED = 0
BATCH = 64
NEURON_STEPS = 300
DENDRITE_STEPS = 400
REPORT_EVERY = 40


def make_task(seed=SEED):
    """A batch generator: 3x8x8 images, 4 targets each. A linear part that the
    network fits, plus products of two pixels that it cannot: the residual."""
    gen = torch.Generator().manual_seed(seed)
    mix = torch.randn(3 * 8 * 8, 4, generator=gen) * 0.1

    def batch():
        x = torch.randn(BATCH, 3, 8, 8, generator=gen)
        flat = x.flatten(1)
        y = flat @ mix + 0.5 * (flat[:, :4] * flat[:, 4:8])
        return x, y

    return batch


def build_network():
    torch.manual_seed(SEED)
    model = nn.Sequential(
        nn.Conv2d(3, 4, 3, padding=1),
        nn.Flatten(),
        nn.Linear(4 * 8 * 8, 4),
    )
    return UTL.wrap_network(model)


def configure():
    GTL.cfg.set_initial_correlation_batches(10)
    GTL.cfg.set_verbose(False)


def train_neurons(net, batch, steps=NEURON_STEPS):
    """Neuron mode: the wrapped layers learn. Returns the last loss."""
    opt = torch.optim.Adam(UTL.trainable_parameters(net), lr=1e-2)
    criterion = nn.MSELoss()
    for _ in range(steps):
        x, y = batch()
        loss = criterion(net(x), y)
        loss.backward()
        opt.step()
        UTL.zero_grad(net, opt)
    return loss.item()


def candidate_scores(net):
    """(mean correlation, mean best score) over the candidates of slot 0 of
    every neuron module."""
    trackers = [dm.dendrite_values[0] for dm in UTL.dendrite_modules(net)]
    corr = torch.stack([t.prev_dendrite_candidate_correlation.abs().mean() for t in trackers]).mean()
    best = torch.stack([t.best_score.mean() for t in trackers]).mean()
    return corr.item(), best.item()


def train_dendrites(net, batch, steps=DENDRITE_STEPS, report_every=REPORT_EVERY):
    """Dendrite mode: the candidates learn through the full step cycle.
    Returns the progress rows (step, mean correlation, mean best score)."""
    UTL.switch_to_dendrite_mode(net)
    opt = torch.optim.Adam(UTL.trainable_parameters(net), lr=1e-2)
    criterion = nn.MSELoss()
    history = []
    for step in range(1, steps + 1):
        x, y = batch()
        loss = criterion(net(x), y)
        loss.backward()
        UTL.after_backward(net)
        opt.step()
        UTL.zero_grad(net, opt)
        if step % report_every == 0:
            corr, best = candidate_scores(net)
            history.append((step, corr, best))
            print(f"step {step:4d}  mean correlation {corr:.6f}  mean best score {best:.6f}")
    return history


def summarise(history):
    first, last = history[0], history[-1]
    print(f"correlation score: {first[1]:.6f} at step {first[0]} -> {last[1]:.6f} at step {last[0]}"
          f" ({'rising' if last[1] > first[1] else 'NOT rising'})")
    return last[1] > first[1]


def main():
    torch.set_num_threads(1)
    start = time.time()
    configure()
    batch = make_task()
    net = build_network()
    print(f"neuron modules: {[nm.name for nm in UTL.neuron_modules(net)]}")
    print(f"neuron training: final loss {train_neurons(net, batch):.6f}")
    history = train_dendrites(net, batch)
    rising = summarise(history)
    print(f"done in {time.time() - start:.1f} s")
    return 0 if rising else 1


if __name__ == "__main__":
    sys.exit(main())
