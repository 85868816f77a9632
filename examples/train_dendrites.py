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

It then ends the way a user's run ends: the trained candidates are installed
as dendrites and the network trains on in neuron mode; it is saved in both
storage formats (each save compacts and rebuilds a copy), each file is
loaded back into a fresh network in a new interpreter process and checked
against the cleaned network's outputs, and the parameter count and the
trainable-module listing are printed.

The saved networks stay in the folder given as the one argument, by default
saved_networks in the current folder, which the run names:
tg_save_net(net, folder, name) writes <folder>/<name>_tvl.pt
(safetensors_tvl.pt and pytorch_tvl.pt here), which load_net(net, folder,
name + "_tvl") reads back. Beside them lies reference_outputs.pt, the input
and the cleaned network's outputs that the loaded networks are checked
against.

The example checks itself: it exits with status 1 when the candidates'
correlation scores do not rise or a loaded network's outputs differ from the
saved one's, and with status 0 otherwise.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "standin"))
# The source folder goes last, so that the torvelgrad installed in this Python
# comes first; where there is none, the source folder's own says what to run.
sys.path.append(ROOT)
try:
    from torvelgrad import tg_nettools as TOOLS
except ImportError as error:
    sys.exit(str(error))

import torch  # noqa: E402
from torch import nn  # noqa: E402

import torvelcore.globals_torvelcore as GTL  # noqa: E402
import torvelcore.utils_torvelcore as UTL  # noqa: E402

SEED = 0
BATCH = 64
NEURON_STEPS = 300
DENDRITE_STEPS = 400
REPORT_EVERY = 40
FORMATS = {"safetensors": True, "pytorch": False}  # file name -> using_safe_tensors
FOLDER = "saved_networks"  # in the current folder, unless another is given
REFERENCE = "reference_outputs.pt"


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


def install_and_retrain(net, batch):
    """Ends dendrite training: every neuron module installs its trained
    candidate as a dendrite, and neuron training goes on so that the new
    dendrite's top weights learn. Returns the loss before and after."""
    x, y = batch()
    with torch.no_grad():
        before = nn.functional.mse_loss(net(x), y).item()
    UTL.switch_to_neuron_mode(net)
    train_neurons(net, batch, steps=NEURON_STEPS // 2)
    with torch.no_grad():
        after = nn.functional.mse_loss(net(x), y).item()
    print(f"installed one dendrite per neuron module; loss on a new batch before and after "
          f"{NEURON_STEPS // 2} more neuron-training steps: {before:.6f} -> {after:.6f}")
    return before, after


def fresh_cleaned_network(dendrites):
    """A new network of the same structure (with `dendrites` installed
    dendrites per neuron module), cleaned: the form a saved file loads into."""
    net = build_network()
    for _ in range(dendrites):
        for nm in UTL.neuron_modules(net):
            nm.install_candidate()
    return TOOLS.clean_net(net)


def save_both_formats(net, folder, x):
    """Saves the trained network in both formats and the reference outputs
    of its cleaned form on the input x."""
    for name, safe in FORMATS.items():
        GTL.cfg.set_using_safe_tensors(safe)
        TOOLS.tg_save_net(net, folder, name)
        path = os.path.join(folder, name + "_tvl.pt")
        print(f"saved {path} ({os.path.getsize(path)} bytes)")
    cleaned = TOOLS.clean_net(UTL.deep_copy_tvl(net))
    cleaned.eval()
    with torch.no_grad():
        torch.save({"x": x, "out": cleaned(x)}, os.path.join(folder, REFERENCE))
    return cleaned


def load_and_check(folder, dendrites):
    """In this (fresh) process: loads each saved file into a fresh cleaned
    network and compares its outputs with the reference. Returns 0 when
    every format matches."""
    reference = torch.load(os.path.join(folder, REFERENCE))
    failures = 0
    for name, safe in FORMATS.items():
        GTL.cfg.set_using_safe_tensors(safe)
        net = TOOLS.load_net(fresh_cleaned_network(dendrites), folder, name + "_tvl")
        net.eval()
        with torch.no_grad():
            diff = (net(reference["x"]) - reference["out"]).abs().max().item()
        ok = diff == 0.0
        failures += not ok
        print(f"loaded {os.path.join(folder, name + '_tvl.pt')} in a new process: max |difference| {diff:.3g} "
              f"({'matches' if ok else 'DIFFERS'})")
    return 1 if failures else 0


def save_load_count_list(net, batch, folder):
    """Saving into folder, loading back in a new interpreter, counting and
    listing."""
    x, _ = batch()
    dendrites = UTL.neuron_modules(net)[0].dendrite_module.num_dendrites
    cleaned = save_both_formats(net, folder, x)
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--load-check", folder,
                            str(dendrites)], text=True, capture_output=True)
    print(child.stdout, end="")
    if child.returncode != 0:
        print(child.stderr, end="", file=sys.stderr)
    print(f"the saved networks stay in {folder}")
    print(f"parameters of the cleaned network: {TOOLS.tg_count_params(net)}")
    print("modules with trainable parameters (1) and without (0):")
    TOOLS.debug_print_grad_modules(cleaned, 0, "net")
    return child.returncode == 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--load-check":
        torch.set_num_threads(1)
        return load_and_check(sys.argv[2], int(sys.argv[3]))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=FOLDER,
                        help=f"where the saved networks go (default: {FOLDER} in the current folder)")
    folder = os.path.abspath(parser.parse_args().folder)
    torch.set_num_threads(1)
    start = time.time()
    print("This example checks itself: it exits with status 1 if the candidates' correlation scores "
          "do not rise or a loaded network does not match the saved one.")
    configure()
    batch = make_task()
    net = build_network()
    print(f"neuron modules: {[nm.name for nm in UTL.neuron_modules(net)]}")
    print(f"neuron training: loss on its last training batch {train_neurons(net, batch):.6f}")
    history = train_dendrites(net, batch)
    rising = summarise(history)
    install_and_retrain(net, batch)
    loaded = save_load_count_list(net, batch, folder)
    passed = rising and loaded
    print(f"done in {time.time() - start:.1f} s: "
          f"{'every check passed' if passed else 'a check FAILED (exit status 1)'}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
