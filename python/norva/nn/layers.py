"""Layers: Linear, Embedding, LayerNorm, Dropout and the activations as modules."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from norva_core import Tensor

from .. import random as _random
from . import functional as F
from .module import Module
from .parameter import Parameter


class Linear(Module):
    """y = x @ weight.T + bias, with weight of shape (out_features, in_features). Weight and bias
    start uniform in [-1/sqrt(in_features), 1/sqrt(in_features)) (PyTorch's default)."""

    def __init__(self, in_features: int, out_features: int, bias: bool = True) -> None:
        super().__init__()
        self.in_features = int(in_features)
        self.out_features = int(out_features)
        bound = 1.0 / math.sqrt(self.in_features) if self.in_features > 0 else 0.0
        self.weight = Parameter(_random.uniform((self.out_features, self.in_features), low=-bound, high=bound))
        if bias:
            self.bias = Parameter(_random.uniform((self.out_features,), low=-bound, high=bound))
        else:
            self.register_parameter("bias", None)

    def forward(self, x: Tensor) -> Tensor:
        y = x @ self.weight.transpose(0, 1)
        bias = self.bias
        return y if bias is None else y + bias

    def extra_repr(self) -> str:
        return f"in_features={self.in_features}, out_features={self.out_features}, bias={self.bias is not None}"


class Embedding(Module):
    """Rows of a (num_embeddings, embedding_dim) table selected by integer indices (a NumPy
    integer array of any shape, or an int); the weight starts normal(0, 1)."""

    def __init__(self, num_embeddings: int, embedding_dim: int) -> None:
        super().__init__()
        self.num_embeddings = int(num_embeddings)
        self.embedding_dim = int(embedding_dim)
        self.weight = Parameter(_random.normal((self.num_embeddings, self.embedding_dim)))

    def forward(self, indices: Any) -> Tensor:
        idx = np.asarray(indices)
        if not np.issubdtype(idx.dtype, np.integer):
            raise TypeError(f"Embedding indices must be integers, got {idx.dtype}")
        return self.weight[idx]

    def extra_repr(self) -> str:
        return f"{self.num_embeddings}, {self.embedding_dim}"


class LayerNorm(Module):
    """Normalises over the last len(normalized_shape) axes, then scales and shifts by weight
    (ones) and bias (zeros)."""

    def __init__(self, normalized_shape: int | Sequence[int], eps: float = 1e-5) -> None:
        super().__init__()
        shape = (int(normalized_shape),) if isinstance(normalized_shape, int) else tuple(int(n) for n in normalized_shape)
        self.normalized_shape = shape
        self.eps = float(eps)
        self.weight = Parameter(Tensor(np.ones(shape, np.float32)))
        self.bias = Parameter(Tensor(np.zeros(shape, np.float32)))

    def forward(self, x: Tensor) -> Tensor:
        return F.layer_norm(x, self.normalized_shape, self.weight, self.bias, self.eps)  # type: ignore[attr-defined, no-any-return]

    def extra_repr(self) -> str:
        return f"{self.normalized_shape}, eps={self.eps}"


class Dropout(Module):
    """Zeroes each element with probability p in training mode and scales the rest by 1/(1-p);
    the identity in evaluation mode."""

    def __init__(self, p: float = 0.5) -> None:
        super().__init__()
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"dropout probability has to be between 0 and 1, but got {p}")
        self.p = float(p)

    def forward(self, x: Tensor) -> Tensor:
        return F.dropout(x, p=self.p, training=self.training)  # type: ignore[attr-defined, no-any-return]

    def extra_repr(self) -> str:
        return f"p={self.p}"


class ReLU(Module):
    """max(x, 0), element by element."""

    def forward(self, x: Tensor) -> Tensor:
        return F.relu(x)


class GELU(Module):
    """The Gaussian error linear unit ("none": exact; "tanh": its tanh approximation)."""

    def __init__(self, approximate: str = "none") -> None:
        super().__init__()
        if approximate not in ("none", "tanh"):
            raise ValueError(f"approximate must be 'none' or 'tanh', got {approximate!r}")
        self.approximate = approximate

    def forward(self, x: Tensor) -> Tensor:
        return F.gelu(x, approximate=self.approximate)  # type: ignore[attr-defined, no-any-return]

    def extra_repr(self) -> str:
        return f"approximate={self.approximate!r}"


class Tanh(Module):
    """tanh(x), element by element."""

    def forward(self, x: Tensor) -> Tensor:
        return F.tanh(x)


class Sigmoid(Module):
    """1 / (1 + exp(-x)), element by element."""

    def forward(self, x: Tensor) -> Tensor:
        return F.sigmoid(x)


def _tuple(v: int | Sequence[int], n: int) -> tuple[int, ...]:
    t = (int(v),) * n if isinstance(v, int) else tuple(int(i) for i in v)
    return t * n if len(t) == 1 else t


class _ConvNd(Module):
    _spatial = 2

    def __init__(self, in_channels: int, out_channels: int, kernel_size: int | Sequence[int],
                 stride: int | Sequence[int] = 1, padding: int | Sequence[int] | str = 0,
                 dilation: int | Sequence[int] = 1, groups: int = 1, bias: bool = True) -> None:
        super().__init__()
        n = self._spatial
        self.in_channels, self.out_channels, self.groups = int(in_channels), int(out_channels), int(groups)
        if self.groups <= 0 or self.in_channels % self.groups or self.out_channels % self.groups:
            raise ValueError(f"groups={groups} must be positive and divide in_channels={in_channels} "
                             f"and out_channels={out_channels}")
        self.kernel_size = _tuple(kernel_size, n)
        self.stride, self.dilation = _tuple(stride, n), _tuple(dilation, n)
        self.padding: tuple[int, ...] | str = padding if isinstance(padding, str) else _tuple(padding, n)
        # PyTorch's default: kaiming-uniform with a = sqrt(5), which is uniform in
        # [-1/sqrt(fan_in), 1/sqrt(fan_in)); the bias has the same bound.
        fan_in = self.in_channels // self.groups * math.prod(self.kernel_size)
        bound = 1.0 / math.sqrt(fan_in) if fan_in > 0 else 0.0
        shape = (self.out_channels, self.in_channels // self.groups, *self.kernel_size)
        self.weight = Parameter(_random.uniform(shape, low=-bound, high=bound))
        if bias:
            self.bias = Parameter(_random.uniform((self.out_channels,), low=-bound, high=bound))
        else:
            self.register_parameter("bias", None)

    def forward(self, x: Tensor) -> Tensor:
        conv = F.conv1d if self._spatial == 1 else F.conv2d
        padding: Any = self.padding
        return conv(x, self.weight, self.bias, self.stride, padding, self.dilation, self.groups)

    def extra_repr(self) -> str:
        return (f"{self.in_channels}, {self.out_channels}, kernel_size={self.kernel_size}, stride={self.stride}, "
                f"padding={self.padding}, dilation={self.dilation}, groups={self.groups}, "
                f"bias={self.bias is not None}")


class Conv1d(_ConvNd):
    """1-d convolution over (N, C, L) inputs (nn.functional.conv1d) with a learnt weight and
    bias initialised as PyTorch's."""

    _spatial = 1


class Conv2d(_ConvNd):
    """2-d convolution over (N, C, H, W) inputs (nn.functional.conv2d) with a learnt weight and
    bias initialised as PyTorch's."""

    _spatial = 2


class Flatten(Module):
    """Joins axes start_dim..end_dim into one (PyTorch's defaults: all but the batch axis)."""

    def __init__(self, start_dim: int = 1, end_dim: int = -1) -> None:
        super().__init__()
        self.start_dim, self.end_dim = int(start_dim), int(end_dim)

    def forward(self, x: Tensor) -> Tensor:
        shape = list(x.shape)
        nd = len(shape)
        start = self.start_dim + nd if self.start_dim < 0 else self.start_dim
        end = self.end_dim + nd if self.end_dim < 0 else self.end_dim
        if not 0 <= start <= end < nd:
            raise IndexError(f"Flatten: start_dim={self.start_dim}, end_dim={self.end_dim} for {nd} axes")
        return x.reshape(shape[:start] + [math.prod(shape[start:end + 1])] + shape[end + 1:])

    def extra_repr(self) -> str:
        return f"start_dim={self.start_dim}, end_dim={self.end_dim}"


class MaxPool2d(Module):
    """Window maxima over (N, C, H, W) inputs (nn.functional.max_pool2d)."""

    def __init__(self, kernel_size: int | Sequence[int], stride: int | Sequence[int] | None = None,
                 padding: int | Sequence[int] = 0) -> None:
        super().__init__()
        self.kernel_size, self.padding = _tuple(kernel_size, 2), _tuple(padding, 2)
        self.stride = self.kernel_size if stride is None else _tuple(stride, 2)

    def forward(self, x: Tensor) -> Tensor:
        return F.max_pool2d(x, self.kernel_size, self.stride, self.padding)

    def extra_repr(self) -> str:
        return f"kernel_size={self.kernel_size}, stride={self.stride}, padding={self.padding}"


class AvgPool2d(MaxPool2d):
    """Window means over (N, C, H, W) inputs (nn.functional.avg_pool2d, padding counted)."""

    def forward(self, x: Tensor) -> Tensor:
        return F.avg_pool2d(x, self.kernel_size, self.stride, self.padding)
