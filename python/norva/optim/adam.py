"""Adam and AdamW."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np

from .optimizer import Optimizer, _train


class Adam(Optimizer):
    """PyTorch's Adam (amsgrad off): with g the gradient plus weight_decay * value, m = lerp(m, g,
    1 - beta1), v = beta2 * v + (1 - beta2) * g * g, and value += -(lr / (1 - beta1**t)) * m /
    (sqrt(v) / sqrt(1 - beta2**t) + eps), t counting this parameter's steps. Element by element in
    binary32; the scalar factors in binary64, as PyTorch computes them."""

    _decoupled = False

    def __init__(self, params: Iterable[Any], lr: float = 1e-3, betas: tuple[float, float] = (0.9, 0.999),
                 eps: float = 1e-8, weight_decay: float = 0.0) -> None:
        if eps < 0.0:
            raise ValueError(f"Invalid epsilon value: {eps}")
        for i, b in enumerate(betas):
            if not 0.0 <= b < 1.0:
                raise ValueError(f"Invalid beta parameter at index {i}: {b}")
        super().__init__(params, dict(lr=lr, betas=tuple(betas), eps=eps, weight_decay=weight_decay))

    def _update_group(self, group: dict[str, Any]) -> None:
        lr, eps, wd = float(group["lr"]), float(group["eps"]), float(group["weight_decay"])
        beta1, beta2 = (float(b) for b in group["betas"])
        decoupled = self._decoupled
        for p in group["params"]:
            if not _train.has_grad(p):
                continue
            st = self.state.get(p)
            if st is None:
                st = self.state[p] = {"step": 0, "exp_avg": np.zeros(p.shape, np.float32),
                                      "exp_avg_sq": np.zeros(p.shape, np.float32)}
            step = st["step"] + 1
            _train.adam_step(p, st["exp_avg"], st["exp_avg_sq"], step, lr, beta1, beta2, eps, wd, decoupled)
            st["step"] = step


class AdamW(Adam):
    """Adam with decoupled weight decay: the value is first multiplied by 1 - lr * weight_decay,
    then updated as by Adam without weight decay (PyTorch's AdamW)."""

    _decoupled = True

    def __init__(self, params: Iterable[Any], lr: float = 1e-3, betas: tuple[float, float] = (0.9, 0.999),
                 eps: float = 1e-8, weight_decay: float = 1e-2) -> None:
        super().__init__(params, lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
