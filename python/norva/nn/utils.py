"""Gradient utilities."""

from __future__ import annotations

import math
from collections.abc import Iterable
from typing import Any

import norva_core as _core
from norva_core import Tensor

from .parameter import Parameter

_train: Any = getattr(_core, "_train")


def clip_grad_norm_(parameters: Parameter | Iterable[Parameter], max_norm: float, norm_type: float = 2.0) -> Tensor:
    """Scales the accumulated gradients of `parameters` so that their joint 2-norm is at most
    `max_norm` (factor ``max_norm / (total + 1e-6)`` when that is below 1), in place, so the next
    optimizer step uses the scaled gradients. Returns the total norm before scaling (a 0-d float32
    tensor). Parameters without a gradient are left out. Only the 2-norm is supported."""
    if float(norm_type) != 2.0:
        raise ValueError(f"clip_grad_norm_ supports the 2-norm only, got norm_type={norm_type!r}")
    params = [parameters] if isinstance(parameters, Tensor) else list(parameters)
    for p in params:
        if not isinstance(p, Parameter):
            raise TypeError(f"clip_grad_norm_ expects Parameters, got {type(p).__name__}")
    squares = [s for s in (_train.grad_sq_norm(p) for p in params) if s is not None]
    total = math.sqrt(math.fsum(squares))
    coef = float(max_norm) / (total + 1e-6)
    if coef < 1.0:
        for p in params:
            _train.scale_grad(p, coef)
    return Tensor(total)
