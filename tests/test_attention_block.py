"""One causal self-attention block written with the library's operations (layer_norm, split,
permute and mT views, a triu mask through where, softmax) gives the loss and gradients of the
same block computed in float64, and PyTorch's when PyTorch is importable."""

import math

import numpy as np
import pytest

import norva_core as nc
from norva_core import Tensor, nn

B, T, C, H = 2, 5, 8, 2
D = C // H


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


def parameters(seed=0):
    rng = np.random.default_rng(seed)
    return {
        "x": rng.normal(size=(B, T, C)),
        "gamma": 1 + 0.1 * rng.normal(size=C),
        "beta": 0.1 * rng.normal(size=C),
        "w_qkv": rng.normal(size=(C, 3 * C)) / math.sqrt(C),
        "w_out": rng.normal(size=(C, C)) / math.sqrt(C),
        "target": rng.normal(size=(B, T, C)),
    }


def block_norva(p):
    """The block as a user writes it with the library's operations."""
    x, gamma, beta, w_qkv, w_out = (p[k] for k in ("x", "gamma", "beta", "w_qkv", "w_out"))
    h = nn.functional.layer_norm(x, [C], gamma, beta, eps=1e-5)
    q, k, v = (h @ w_qkv).split(3, axis=-1)
    heads = [t.reshape([B, T, H, D]).permute(0, 2, 1, 3) for t in (q, k, v)]  # [B, H, T, D]
    q, k, v = heads
    scores = (q @ k.mT) * (1.0 / math.sqrt(D))
    future = nc.ones([T, T], dtype="bool").triu(1)  # True above the diagonal: later positions
    scores = nc.where(future, -math.inf, scores)
    attended = nn.functional.softmax(scores, axis=-1) @ v  # [B, H, T, D]
    y = attended.permute(0, 2, 1, 3).reshape([B, T, C]) @ w_out
    out = x + y
    return nn.functional.mse_loss(out, p["target"])


def block_float64(p):
    x, gamma, beta, w_qkv, w_out = (p[k] for k in ("x", "gamma", "beta", "w_qkv", "w_out"))
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    h = (x - mu) / np.sqrt(var + 1e-5) * gamma + beta
    q, k, v = np.split(h @ w_qkv, 3, axis=-1)
    q, k, v = (t.reshape(B, T, H, D).transpose(0, 2, 1, 3) for t in (q, k, v))
    scores = q @ np.swapaxes(k, -1, -2) / math.sqrt(D)
    scores = np.where(np.triu(np.ones((T, T), bool), 1), -np.inf, scores)
    scores = np.exp(scores - scores.max(-1, keepdims=True))
    att = scores / scores.sum(-1, keepdims=True)
    y = (att @ v).transpose(0, 2, 1, 3).reshape(B, T, C) @ w_out
    return ((x + y - p["target"]) ** 2).mean()


LEARNED = ("x", "gamma", "beta", "w_qkv", "w_out")


def norva_loss_and_grads(p):
    tensors = {k: Tensor(v, requires_grad=k in LEARNED) for k, v in p.items()}
    loss = block_norva(tensors)
    loss.backward()
    return float(loss), {k: tensors[k].grad() for k in LEARNED}


def test_attention_block_matches_float64_and_finite_differences():
    p = parameters()
    loss, grads = norva_loss_and_grads(p)
    assert loss == pytest.approx(block_float64(p), rel=2e-6)
    eps = 1e-6
    for name in LEARNED:
        fd = np.zeros_like(p[name])
        for i in np.ndindex(p[name].shape):
            up, down = dict(p), dict(p)
            up[name] = p[name].copy()
            down[name] = p[name].copy()
            up[name][i] += eps
            down[name][i] -= eps
            fd[i] = (block_float64(up) - block_float64(down)) / (2 * eps)
        np.testing.assert_allclose(grads[name], fd, rtol=2e-4, atol=2e-6, err_msg=name)


def test_attention_block_matches_pytorch():
    torch = pytest.importorskip("torch")
    p = parameters(1)
    loss, grads = norva_loss_and_grads(p)
    t = {k: torch.tensor(v, dtype=torch.float32, requires_grad=k in LEARNED) for k, v in p.items()}
    h = torch.nn.functional.layer_norm(t["x"], [C], t["gamma"], t["beta"], eps=1e-5)
    q, k, v = (h @ t["w_qkv"]).split(C, dim=-1)
    q, k, v = (z.reshape(B, T, H, D).permute(0, 2, 1, 3) for z in (q, k, v))
    scores = (q @ k.mT) * (1.0 / math.sqrt(D))
    scores = scores.masked_fill(torch.ones(T, T, dtype=torch.bool).triu(1), -math.inf)
    y = (torch.softmax(scores, -1) @ v).permute(0, 2, 1, 3).reshape(B, T, C) @ t["w_out"]
    ref = torch.nn.functional.mse_loss(t["x"] + y, t["target"])
    ref.backward()
    assert loss == pytest.approx(ref.item(), rel=1e-5)
    for name in LEARNED:
        np.testing.assert_allclose(grads[name], t[name].grad.numpy(), rtol=1e-4, atol=1e-6, err_msg=name)
