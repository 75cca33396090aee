"""Train a small digit classifier with norva alone.

The data are the 8 x 8 handwritten digits that scikit-learn ships inside its package (1797
images, no download). The network is nn.Sequential(Linear(64, 64), ReLU(), Linear(64, 10)),
trained with the cross-entropy of its logits and the class labels and optim.SGD: each step is
forward, backward(), opt.step(), nothing else. The script checks one gradient against a finite
difference, prints the held-out loss (the mean negative log-likelihood, from log_softmax), its
accuracy and one image's class probabilities (a printed tensor), evaluated under
Tensor.no_grad() in eval mode, and writes the loss curve as a PNG.

    python examples/demo.py                 # float32
    python examples/demo.py --dtype bf16    # the same network in bfloat16
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # write files only, never open a window
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from tqdm import tqdm

from norva import Tensor, nn, optim

F = nn.functional


def make_model(rng, dtype):
    """64 -> 64 -> 10 with a ReLU hidden layer: He-initialised weights and zero biases drawn with
    NumPy's generator (so a seed gives the same run), in element type `dtype`."""
    model = nn.Sequential(nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 10))
    scale = np.sqrt(2 / 64)
    model.load_state_dict({
        "0.weight": rng.normal(0.0, scale, (64, 64)), "0.bias": np.zeros(64),
        "2.weight": rng.normal(0.0, scale, (10, 64)), "2.bias": np.zeros(10),
    })
    return model.astype(dtype)


def evaluate(model, x, onehot, labels):
    """Held-out mean negative log-likelihood, accuracy and class probabilities, computed in eval
    mode under Tensor.no_grad(): the evaluation pass records nothing, so its results do not
    require gradients and nothing is added to the next training step's graph."""
    model.eval()
    with Tensor.no_grad():
        scores = model(x)
        nll = (F.log_softmax(scores, axis=1) * onehot).sum(axis=1).mean() * -1.0
        probs = F.softmax(scores, axis=1)
    model.train()
    predicted = np.asarray(scores).astype(np.float32).argmax(axis=1)  # a view: no copy
    return float(nll), float(np.mean(predicted == labels)), probs


def gradient_check(model, x, labels, h=1e-3):
    """Compares backward()'s derivative of the loss by the steepest first-layer weight with a
    central finite difference, in float32."""
    x = Tensor(x)
    F.cross_entropy(model(x), labels).backward()
    weight = model[0].weight
    g = weight.grad()
    index = np.unravel_index(np.abs(g).argmax(), g.shape)
    state = model.state_dict()

    def loss_at(delta):
        w = np.asarray(state["0.weight"]).copy()
        w[index] += delta
        model.load_state_dict({**state, "0.weight": w})
        with Tensor.no_grad():
            return float(F.cross_entropy(model(x), labels))

    finite = (loss_at(h) - loss_at(-h)) / (2 * h)
    model.load_state_dict(state)
    model.zero_grad()
    return tuple(int(i) for i in index), float(g[index]), finite


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dtype", choices=["f32", "bf16"], default="f32", help="element type of the network")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--lr", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--plot", type=Path, help="where to write the loss curve (PNG)")
    args = parser.parse_args()
    plot_path = args.plot or Path(tempfile.gettempdir()) / f"norva-digits-loss-{args.dtype}.png"

    digits = load_digits()
    x_all = digits.data / 16.0  # pixel intensities 0..16 -> [0, 1]
    x_train, x_test, labels_train, labels_test = train_test_split(
        x_all, digits.target, test_size=0.25, random_state=0, stratify=digits.target
    )
    print(f"digits: {len(x_train)} training and {len(x_test)} held-out images, dtype {args.dtype}")

    rng = np.random.default_rng(args.seed)
    model = make_model(rng, "f32")

    index, analytic, finite = gradient_check(model, x_train[:128], labels_train[:128])
    rel = abs(analytic - finite) / max(abs(analytic), abs(finite))
    print(f"gradient check, d loss / d w1{list(index)}: backward() {analytic:.6e}, "
          f"finite difference {finite:.6e}, relative difference {rel:.1e}")
    if rel > 1e-2:  # float32 rounding and ReLU kinks near the probe keep it around 1e-4
        sys.exit("gradient check failed")

    model.astype(args.dtype)
    opt = optim.SGD(model.parameters(), lr=args.lr)
    x_test_t = Tensor(x_test, dtype=args.dtype)
    onehot_test = Tensor(np.eye(10)[labels_test], dtype=args.dtype)
    losses, epoch_ends, epoch_means = [], [], []
    start = time.perf_counter()
    for epoch in range(1, args.epochs + 1):
        order = rng.permutation(len(x_train))
        batches = range(0, len(order), args.batch_size)
        bar = tqdm(batches, desc=f"epoch {epoch:2d}/{args.epochs}", unit="batch", leave=False)
        for first in bar:
            idx = order[first : first + args.batch_size]
            x = Tensor(x_train[idx], dtype=args.dtype)
            loss = F.cross_entropy(model(x), labels_train[idx])
            loss.backward()
            opt.step()
            losses.append(float(loss))
            bar.set_postfix(loss=f"{losses[-1]:.4f}", refresh=False)
        epoch_ends.append(len(losses))
        epoch_means.append(np.mean(losses[-len(batches) :]))
        nll, acc, _ = evaluate(model, x_test_t, onehot_test, labels_test)
        tqdm.write(f"epoch {epoch:2d}/{args.epochs}: mean loss {epoch_means[-1]:.4f}, "
                   f"held-out loss {nll:.4f}, accuracy {acc:.1%}")
    seconds = time.perf_counter() - start

    nll, acc, probs = evaluate(model, x_test_t, onehot_test, labels_test)
    print(f"trained {args.epochs} epochs ({len(losses)} steps) in {seconds:.1f} s")
    print(f"held-out loss: {nll:.4f}, accuracy: {acc:.1%}")
    with np.printoptions(precision=3, suppress=True):
        print(f"class probabilities of the first held-out image (a {labels_test[0]}):\n{probs[0]}")

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(losses, lw=0.6, alpha=0.5, label="batch")
    ax.plot(epoch_ends, epoch_means, "o-", label="epoch mean")
    ax.set(xlabel="step", ylabel="cross-entropy", yscale="log", title=f"digits, 64-64-10 ReLU, {args.dtype}")
    ax.legend()
    fig.tight_layout()
    fig.savefig(plot_path, dpi=120)
    print(f"loss curve: {plot_path}")

    floor = 0.96 if args.dtype == "f32" else 0.9
    if acc < floor:
        sys.exit(f"held-out accuracy {acc:.1%} is below {floor:.0%}")


if __name__ == "__main__":
    main()
