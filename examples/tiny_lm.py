"""Train a tiny character-level transformer language model with norva alone.

The text is the Python standard library's own documentation: the docstrings of a fixed list of
its modules and of their public classes and functions, read with inspect.getdoc in sorted order
at run time (no download; the same text on every run of one Python version). Characters outside
printable ASCII are dropped; the last tenth of the text is held out.

The model is a GPT-style decoder: token and position embeddings (nn.Embedding), a few pre-norm
blocks of causal multi-head self-attention and a GELU MLP, a final LayerNorm and a linear head,
with dropout, trained with optim.AdamW on random windows of the text. Each step is forward,
backward(), opt.step(). At the end it prints the held-out loss and text sampled from the model,
and writes the loss curve as a PNG.

    python examples/tiny_lm.py                  # the default size, about a minute on one core
    python examples/tiny_lm.py --steps 20       # a quick try
    python examples/tiny_lm.py --layers 4 --embed 192 --steps 2000

tqdm and matplotlib (the `demo` extra) draw the progress bar and the plot; without them the
script prints its progress and skips the plot.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib
import inspect
import math
import tempfile
import time
from pathlib import Path

import numpy as np

import norva
from norva import Tensor, nn, optim

F = nn.functional

# The modules whose documentation is the text, read in this order.
MODULES = (
    "abc", "argparse", "base64", "bisect", "calendar", "collections", "contextlib", "copy", "csv",
    "dataclasses", "datetime", "difflib", "enum", "fnmatch", "fractions", "functools", "glob",
    "heapq", "inspect", "io", "itertools", "json", "logging", "operator", "os", "pathlib", "pickle",
    "pprint", "random", "re", "shutil", "statistics", "string", "subprocess", "tempfile",
    "textwrap", "threading", "typing", "unittest", "urllib.parse", "uuid", "zipfile",
)


def stdlib_text() -> str:
    """The docstrings of MODULES and of their public classes and functions, each once."""
    seen: set[str] = set()
    parts: list[str] = []

    def add(doc: str | None) -> None:
        if doc and doc not in seen:
            seen.add(doc)
            parts.append(doc)

    for name in MODULES:
        module = importlib.import_module(name)
        add(inspect.getdoc(module))
        for attr in sorted(a for a in vars(module) if not a.startswith("_")):
            obj = getattr(module, attr)
            if inspect.isclass(obj) or inspect.isroutine(obj):
                add(inspect.getdoc(obj))
    text = "\n\n".join(parts)
    return "".join(c for c in text if c == "\n" or " " <= c <= "~")


@dataclasses.dataclass
class Data:
    train: np.ndarray  # token ids (int64)
    held_out: np.ndarray
    chars: str  # the vocabulary: chars[i] is token i

    @classmethod
    def load(cls) -> Data:
        text = stdlib_text()
        chars = "".join(sorted(set(text)))
        lookup = np.zeros(128, np.int64)
        lookup[[ord(c) for c in chars]] = np.arange(len(chars))
        ids = lookup[np.frombuffer(text.encode("ascii"), np.uint8)]
        split = len(ids) * 9 // 10
        return cls(ids[:split], ids[split:], chars)

    def decode(self, ids: np.ndarray) -> str:
        return "".join(self.chars[i] for i in ids)


def batch(ids: np.ndarray, rng: np.random.Generator, batch_size: int, context: int) -> tuple[np.ndarray, np.ndarray]:
    """batch_size random windows of `context` tokens and the tokens that follow each position."""
    starts = rng.integers(0, len(ids) - context - 1, size=batch_size)
    rows = starts[:, None] + np.arange(context)
    return ids[rows], ids[rows + 1]


@dataclasses.dataclass
class Config:
    vocab: int
    context: int = 64
    embed: int = 128
    heads: int = 4
    layers: int = 2
    dropout: float = 0.1


def causal_mask(t: int) -> Tensor:
    """0 on and below the diagonal, -inf above it: added to the attention scores, it keeps each
    position from seeing later ones."""
    return norva.full((t, t), -math.inf).triu(1)


class CausalSelfAttention(nn.Module):
    def __init__(self, cfg: Config) -> None:
        super().__init__()
        self.heads = cfg.heads
        self.qkv = nn.Linear(cfg.embed, 3 * cfg.embed)
        self.proj = nn.Linear(cfg.embed, cfg.embed)
        self.attn_drop = nn.Dropout(cfg.dropout)
        self.proj_drop = nn.Dropout(cfg.dropout)

    def forward(self, x: Tensor, mask: Tensor) -> Tensor:
        b, t, c = x.shape
        h = self.heads
        # [b, t, 3c] -> [3, b, h, t, c/h]: queries, keys and values of each head (views).
        q, k, v = self.qkv(x).reshape([b, t, 3, h, c // h]).permute(2, 0, 3, 1, 4)
        scores = q @ k.mT * (1.0 / math.sqrt(c // h)) + mask
        weights = self.attn_drop(F.softmax(scores, axis=-1))
        y = (weights @ v).permute(0, 2, 1, 3).reshape([b, t, c])
        return self.proj_drop(self.proj(y))


class Block(nn.Module):
    """x + attention(norm(x)), then + mlp(norm(x))."""

    def __init__(self, cfg: Config) -> None:
        super().__init__()
        self.ln1 = nn.LayerNorm(cfg.embed)
        self.attn = CausalSelfAttention(cfg)
        self.ln2 = nn.LayerNorm(cfg.embed)
        self.mlp = nn.Sequential(nn.Linear(cfg.embed, 4 * cfg.embed), nn.GELU(),
                                 nn.Linear(4 * cfg.embed, cfg.embed), nn.Dropout(cfg.dropout))

    def forward(self, x: Tensor, mask: Tensor) -> Tensor:
        x = x + self.attn(self.ln1(x), mask)
        return x + self.mlp(self.ln2(x))


class TinyLM(nn.Module):
    def __init__(self, cfg: Config) -> None:
        super().__init__()
        self.cfg = cfg
        self.tok = nn.Embedding(cfg.vocab, cfg.embed)
        self.pos = nn.Embedding(cfg.context, cfg.embed)
        self.drop = nn.Dropout(cfg.dropout)
        self.blocks = nn.ModuleList([Block(cfg) for _ in range(cfg.layers)])
        self.ln_f = nn.LayerNorm(cfg.embed)
        self.head = nn.Linear(cfg.embed, cfg.vocab)
        self.mask = causal_mask(cfg.context)

    def forward(self, idx: np.ndarray) -> Tensor:
        """Logits [b, t, vocab] of the token after each position of idx [b, t]."""
        t = idx.shape[1]
        x = self.drop(self.tok(idx) + self.pos(np.arange(t)))
        mask = self.mask if t == self.cfg.context else causal_mask(t)
        for block in self.blocks:
            x = block(x, mask)
        return self.head(self.ln_f(x))


def lm_loss(model: TinyLM, x: np.ndarray, y: np.ndarray) -> Tensor:
    logits = model(x)
    b, t, v = logits.shape
    return F.cross_entropy(logits.reshape([b * t, v]), y.reshape(-1))


def learning_rate(step: int, steps: int, peak: float, warmup: int = 50) -> float:
    """Linear warm-up, then cosine decay to a tenth of the peak."""
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = (step - warmup) / max(1, steps - warmup)
    return peak * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * min(1.0, progress))))


def held_out_loss(model: TinyLM, data: Data, rng: np.random.Generator, batches: int = 8) -> float:
    model.eval()
    with Tensor.no_grad():
        losses = [float(lm_loss(model, *batch(data.held_out, rng, 32, model.cfg.context))) for _ in range(batches)]
    model.train()
    return float(np.mean(losses))


def sample(model: TinyLM, data: Data, prompt: str, n: int, rng: np.random.Generator, temperature: float = 0.8) -> str:
    """prompt followed by n characters drawn from the model one at a time."""
    ids = [data.chars.index(c) for c in prompt if c in data.chars]
    model.eval()
    with Tensor.no_grad():
        for _ in range(n):
            window = np.array([ids[-model.cfg.context:]])
            logits = np.asarray(model(window)[0, -1], dtype=np.float64) / temperature
            p = np.exp(logits - logits.max())
            ids.append(int(rng.choice(len(p), p=p / p.sum())))
    model.train()
    return data.decode(np.array(ids))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=600)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--context", type=int, default=64)
    parser.add_argument("--embed", type=int, default=128)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--dropout", type=float, default=0.1)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--sample", type=int, default=300, help="characters to sample at the end")
    parser.add_argument("--plot", type=Path, help="where to write the loss curve (PNG)")
    args = parser.parse_args()
    plot_path = args.plot or Path(tempfile.gettempdir()) / "norva-tiny-lm-loss.png"

    data = Data.load()
    print(f"text: {len(data.train):,} training and {len(data.held_out):,} held-out characters, "
          f"vocabulary of {len(data.chars)}")
    norva.random.seed(args.seed)
    rng = np.random.default_rng(args.seed)
    cfg = Config(len(data.chars), args.context, args.embed, args.heads, args.layers, args.dropout)
    model = TinyLM(cfg)
    n_params = sum(p.size for p in model.parameters())
    print(f"model: {cfg.layers} blocks, {cfg.heads} heads, embedding {cfg.embed}, context {cfg.context}, "
          f"{n_params:,} parameters")
    opt = optim.AdamW(model.parameters(), lr=args.lr, weight_decay=0.01)
    print(f"held-out loss before training: {held_out_loss(model, data, np.random.default_rng(1)):.3f} "
          f"(uniform guessing: {math.log(cfg.vocab):.3f})")

    try:
        from tqdm import tqdm
        bar = tqdm(range(args.steps), unit="step")
    except ImportError:
        tqdm, bar = None, range(args.steps)
    losses: list[float] = []
    start = time.perf_counter()
    for step in bar:
        for group in opt.param_groups:
            group["lr"] = learning_rate(step, args.steps, args.lr)
        loss = lm_loss(model, *batch(data.train, rng, args.batch_size, cfg.context))
        loss.backward()
        opt.step()
        losses.append(float(loss))
        if tqdm is not None:
            bar.set_postfix(loss=f"{np.mean(losses[-20:]):.3f}", refresh=False)
        elif step % 50 == 0 or step == args.steps - 1:
            print(f"step {step:5d}: loss {losses[-1]:.3f}")
    seconds = time.perf_counter() - start

    print(f"trained {args.steps} steps in {seconds:.1f} s ({1e3 * seconds / max(1, args.steps):.0f} ms a step)")
    print(f"training loss, mean of the last 20 steps: {np.mean(losses[-20:]):.3f}")
    print(f"held-out loss: {held_out_loss(model, data, np.random.default_rng(1)):.3f}")
    print("sampled text:\n" + "-" * 72)
    print(sample(model, data, "Return the ", args.sample, np.random.default_rng(args.seed)))
    print("-" * 72)

    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no loss curve")
        return
    matplotlib.use("Agg")  # write files only, never open a window
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(losses, lw=0.6, alpha=0.5, label="batch")
    if len(losses) >= 20:
        smooth = np.convolve(losses, np.ones(20) / 20, mode="valid")
        ax.plot(np.arange(19, len(losses)), smooth, label="mean of 20")
    ax.set(xlabel="step", ylabel="cross-entropy (nats)",
           title=f"tiny_lm: {cfg.layers} blocks, embedding {cfg.embed}, context {cfg.context}")
    ax.legend()
    fig.tight_layout()
    fig.savefig(plot_path, dpi=120)
    print(f"loss curve: {plot_path}")


if __name__ == "__main__":
    main()
