"""Stochastic gradient descent with momentum, dampening, weight decay and Nesterov momentum."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np

from .optimizer import Optimizer, _RequiredParameter, _train, required


class SGD(Optimizer):
    """PyTorch's SGD: with g the gradient plus weight_decay * value, the momentum buffer b starts
    as g and then becomes momentum * b + (1 - dampening) * g; the step is -lr * g (no momentum),
    -lr * b, or -lr * (g + momentum * b) with Nesterov. Element by element in binary32."""

    def __init__(self, params: Iterable[Any], lr: float | _RequiredParameter = required, momentum: float = 0.0, dampening: float = 0.0,
                 weight_decay: float = 0.0, nesterov: bool = False) -> None:
        if momentum < 0.0:
            raise ValueError(f"Invalid momentum value: {momentum}")
        if nesterov and (momentum <= 0 or dampening != 0):
            raise ValueError("Nesterov momentum requires a momentum and zero dampening")
        super().__init__(params, dict(lr=lr, momentum=momentum, dampening=dampening,
                                      weight_decay=weight_decay, nesterov=nesterov))

    def _update_group(self, group: dict[str, Any]) -> None:
        lr, momentum = float(group["lr"]), float(group["momentum"])
        dampening, wd = float(group["dampening"]), float(group["weight_decay"])
        nesterov = bool(group["nesterov"])
        if momentum == 0.0:  # no state: the step itself skips a parameter without a gradient
            for p in group["params"]:
                _train.sgd_step(p, None, True, lr, momentum, dampening, wd, nesterov)
            return
        for p in group["params"]:
            if not _train.has_grad(p):
                continue
            st = self.state.setdefault(p, {})
            buf = st.get("momentum_buffer")
            first = buf is None
            if momentum != 0.0 and first:
                buf = np.empty(p.shape, np.float32)
            _train.sgd_step(p, buf, first, lr, momentum, dampening, wd, nesterov)
            st["momentum_buffer"] = buf
