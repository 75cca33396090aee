"""Stand-in random draws for the default initialisation of layers, from NumPy's generator.

TO BE REPLACED by the library's own generator (norva.random): ``draw_uniform``/``draw_normal``
below use it as soon as it is importable, and this NumPy fallback only until then.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from norva_core import Tensor

_rng = np.random.default_rng(0)


def seed(n: int) -> None:
    """Reseeds the fallback generator."""
    global _rng
    _rng = np.random.default_rng(n)


def _library() -> Any:
    try:
        from norva import random  # type: ignore[attr-defined]
    except ImportError:
        return None
    return random


def draw_uniform(shape: Sequence[int], low: float, high: float, dtype: Any = None) -> Tensor:
    """Numbers drawn uniformly from [low, high)."""
    lib = _library()
    if lib is not None:
        return lib.uniform(tuple(shape), low=low, high=high, dtype=dtype)  # type: ignore[no-any-return]
    return Tensor(_rng.uniform(low, high, tuple(shape)).astype(np.float32), dtype=dtype)


def draw_normal(shape: Sequence[int], mean: float, std: float, dtype: Any = None) -> Tensor:
    """Normally distributed numbers."""
    lib = _library()
    if lib is not None:
        return lib.normal(tuple(shape), mean=mean, std=std, dtype=dtype)  # type: ignore[no-any-return]
    return Tensor(_rng.normal(mean, std, tuple(shape)).astype(np.float32), dtype=dtype)
