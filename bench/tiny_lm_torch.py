"""The PyTorch twin of examples/tiny_lm.py: the same transformer, started from norva's initial
parameters (copied through NumPy) and trained on the same batches with the same schedule.

    python bench/tiny_lm_torch.py                # 200 steps side by side, dropout off: the losses
                                                 # must agree within float32 rounding
    python bench/tiny_lm_torch.py --steps 50 --layers 1

Dropout is off for the comparison (p = 0), as the two libraries draw different masks. The module
and parameter names are those of norva's model, so state dicts map one to one.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import tiny_lm  # noqa: E402

import norva  # noqa: E402

nn = torch.nn


class CausalSelfAttention(nn.Module):
    def __init__(self, cfg: tiny_lm.Config) -> None:
        super().__init__()
        self.heads = cfg.heads
        self.qkv = nn.Linear(cfg.embed, 3 * cfg.embed)
        self.proj = nn.Linear(cfg.embed, cfg.embed)
        self.attn_drop = nn.Dropout(cfg.dropout)
        self.proj_drop = nn.Dropout(cfg.dropout)

    def forward(self, x: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
        b, t, c = x.shape
        h = self.heads
        q, k, v = self.qkv(x).reshape(b, t, 3, h, c // h).permute(2, 0, 3, 1, 4)
        scores = q @ k.mT * (1.0 / math.sqrt(c // h)) + mask
        weights = self.attn_drop(torch.softmax(scores, dim=-1))
        y = (weights @ v).permute(0, 2, 1, 3).reshape(b, t, c)
        return self.proj_drop(self.proj(y))


class Block(nn.Module):
    def __init__(self, cfg: tiny_lm.Config) -> None:
        super().__init__()
        self.ln1 = nn.LayerNorm(cfg.embed)
        self.attn = CausalSelfAttention(cfg)
        self.ln2 = nn.LayerNorm(cfg.embed)
        self.mlp = nn.Sequential(nn.Linear(cfg.embed, 4 * cfg.embed), nn.GELU(),
                                 nn.Linear(4 * cfg.embed, cfg.embed), nn.Dropout(cfg.dropout))

    def forward(self, x: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
        x = x + self.attn(self.ln1(x), mask)
        return x + self.mlp(self.ln2(x))


class TinyLM(nn.Module):
    def __init__(self, cfg: tiny_lm.Config) -> None:
        super().__init__()
        self.cfg = cfg
        self.tok = nn.Embedding(cfg.vocab, cfg.embed)
        self.pos = nn.Embedding(cfg.context, cfg.embed)
        self.drop = nn.Dropout(cfg.dropout)
        self.blocks = nn.ModuleList([Block(cfg) for _ in range(cfg.layers)])
        self.ln_f = nn.LayerNorm(cfg.embed)
        self.head = nn.Linear(cfg.embed, cfg.vocab)
        self.register_buffer("mask", torch.full((cfg.context, cfg.context), -math.inf).triu(1), persistent=False)

    def forward(self, idx: torch.Tensor) -> torch.Tensor:
        t = idx.shape[1]
        x = self.drop(self.tok(idx) + self.pos(torch.arange(t)))
        mask = self.mask[:t, :t]
        for block in self.blocks:
            x = block(x, mask)
        return self.head(self.ln_f(x))


def twin(model: tiny_lm.TinyLM) -> TinyLM:
    """A PyTorch model holding norva model's current parameters."""
    twin = TinyLM(model.cfg)
    state = {k: torch.from_numpy(np.array(np.asarray(v), dtype=np.float32)) for k, v in model.state_dict().items()}
    twin.load_state_dict(state, strict=True)
    return twin


def lm_loss(model: TinyLM, x: np.ndarray, y: np.ndarray) -> torch.Tensor:
    logits = model(torch.from_numpy(x))
    return nn.functional.cross_entropy(logits.reshape(-1, logits.shape[-1]), torch.from_numpy(y).reshape(-1))


class Pair:
    """norva's model and its twin, each with its AdamW, fed the same batches."""

    def __init__(self, data: tiny_lm.Data, seed: int = 0, lr: float = 3e-3, **size: Any) -> None:
        norva.random.seed(seed)
        self.data = data
        self.cfg = tiny_lm.Config(len(data.chars), **size)
        self.model = tiny_lm.TinyLM(self.cfg)
        self.twin = twin(self.model)
        self.opt = norva.optim.AdamW(self.model.parameters(), lr=lr, weight_decay=0.01)
        self.torch_opt = torch.optim.AdamW(self.twin.parameters(), lr=lr, weight_decay=0.01)
        self.rng = np.random.default_rng(seed)
        self.lr = lr

    def batch(self, batch_size: int) -> tuple[np.ndarray, np.ndarray]:
        return tiny_lm.batch(self.data.train, self.rng, batch_size, self.cfg.context)

    def norva_step(self, x: np.ndarray, y: np.ndarray) -> float:
        loss = tiny_lm.lm_loss(self.model, x, y)
        loss.backward()
        self.opt.step()
        return float(loss)

    def torch_step(self, x: np.ndarray, y: np.ndarray) -> float:
        self.torch_opt.zero_grad()
        loss = lm_loss(self.twin, x, y)
        loss.backward()
        self.torch_opt.step()
        return loss.item()

    def train(self, steps: int, batch_size: int = 16) -> tuple[np.ndarray, np.ndarray]:
        """The losses of `steps` steps of both, on the same batches and schedule."""
        losses = np.zeros((steps, 2))
        for step in range(steps):
            lr = tiny_lm.learning_rate(step, steps, self.lr)
            for group in (*self.opt.param_groups, *self.torch_opt.param_groups):
                group["lr"] = lr
            x, y = self.batch(batch_size)
            losses[step] = self.norva_step(x, y), self.torch_step(x, y)
        return losses[:, 0], losses[:, 1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--embed", type=int, default=128)
    parser.add_argument("--tolerance", type=float, default=1e-4,
                        help="largest relative difference of a step's losses accepted")
    args = parser.parse_args()
    torch.set_num_threads(1)
    pair = Pair(tiny_lm.Data.load(), layers=args.layers, embed=args.embed, dropout=0.0)
    start = time.perf_counter()
    ours, theirs = pair.train(args.steps, args.batch_size)
    rel = np.abs(ours - theirs) / np.abs(theirs)
    print(f"{args.steps} steps in {time.perf_counter() - start:.1f} s; loss {ours[0]:.4f} -> {ours[-1]:.4f} "
          f"(PyTorch {theirs[0]:.4f} -> {theirs[-1]:.4f})")
    for first in range(0, args.steps, max(1, args.steps // 5)):
        print(f"  steps {first:4d}+: largest relative difference {rel[first:first + args.steps // 5].max():.1e}")
    if rel.max() > args.tolerance:
        sys.exit(f"the losses differ by {rel.max():.1e} (relative), above {args.tolerance:g}")


if __name__ == "__main__":
    main()
