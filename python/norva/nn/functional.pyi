"""Every function of norva_core.nn.functional, re-exported (typed here as the extension's stub
types them)."""

import numpy.typing as npt
from collections.abc import Sequence
from typing import Literal, SupportsIndex

from norva_core import Tensor

__all__ = ["relu", "sigmoid", "tanh", "softmax", "log_softmax", "cross_entropy", "mse_loss", "conv1d", "conv2d", "max_pool1d", "max_pool2d", "avg_pool1d", "avg_pool2d"]

def relu(py_tensor: Tensor) -> Tensor:
    """The rectifier max(x, 0), element-wise; NaN and -0 give +0.

    Same shape and element type as the input; recorded when the input requires gradients
    (the gradient passes where the input is above zero). A bool tensor raises TypeError.
    """

def sigmoid(py_tensor: Tensor) -> Tensor:
    """The logistic function 1 / (1 + exp(-x)), element-wise; the same as `py_tensor.sigmoid()`.

    Recorded when the input requires gradients (gradient y (1 - y)). A bool tensor raises
    TypeError.
    """

def tanh(py_tensor: Tensor) -> Tensor:
    """The hyperbolic tangent, element-wise; the same as `py_tensor.tanh()`.

    Recorded when the input requires gradients (gradient 1 - y^2). A bool tensor raises
    TypeError.
    """

def softmax(t: Tensor, axis: SupportsIndex = -1) -> Tensor:
    """exp(t) / sum(exp(t)) along `axis`, computed stably (the row's maximum is subtracted
    first) in float32 and rounded once; a row-major tensor of t's shape and element type.

    Recorded for differentiation. Raises TypeError for a bool tensor and IndexError for an
    axis out of range.
    """

def log_softmax(t: Tensor, axis: SupportsIndex = -1) -> Tensor:
    """t - log(sum(exp(t))) along `axis`, computed stably: log_softmax of [1000, 0] is
    [0, -1000]. Otherwise as softmax()."""

def cross_entropy(
    logits: Tensor,
    target: Tensor | npt.ArrayLike,
) -> Tensor:
    """The mean cross-entropy of `logits` (classes on the last axis) and `target`, a 0-d
    tensor of the logits' element type.

    `target` is either class indices (an integer NumPy array or a list of ints of the logits'
    shape without the last axis) or class probabilities (a tensor of the logits' shape and
    element type). Recorded for differentiation: the logits' gradient is
    (softmax(logits) - target) / rows, in one pass. Raises ValueError for an index out of
    range or a shape that does not fit, TypeError for a target of another kind.
    """

def mse_loss(prediction: Tensor, target: Tensor) -> Tensor:
    """The mean of (prediction - target) ** 2 over the broadcast shape, a 0-d tensor.

    Recorded for differentiation (each operand's gradient is summed back to its shape).
    Raises ValueError for different element types and RuntimeError for shapes that do not
    broadcast.
    """

def conv1d(input: Tensor, weight: Tensor, bias: Tensor | None = None, stride: int | Sequence[int] = 1,
           padding: int | Sequence[int] | Literal["valid", "same"] = 0, dilation: int | Sequence[int] = 1,
           groups: int = 1) -> Tensor:
    """1-d convolution (cross-correlation, as PyTorch) of (N, C, L) or (C, L) inputs."""

def conv2d(input: Tensor, weight: Tensor, bias: Tensor | None = None, stride: int | Sequence[int] = 1,
           padding: int | Sequence[int] | Literal["valid", "same"] = 0, dilation: int | Sequence[int] = 1,
           groups: int = 1) -> Tensor:
    """2-d convolution (cross-correlation, as PyTorch) of (N, C, H, W) or (C, H, W) inputs."""

def max_pool1d(input: Tensor, kernel_size: int | Sequence[int], stride: int | Sequence[int] | None = None,
               padding: int | Sequence[int] = 0) -> Tensor:
    """Window maxima of (N, C, L) or (C, L) inputs; the gradient goes to each window's first maximum."""

def max_pool2d(input: Tensor, kernel_size: int | Sequence[int], stride: int | Sequence[int] | None = None,
               padding: int | Sequence[int] = 0) -> Tensor:
    """Window maxima of (N, C, H, W) or (C, H, W) inputs; the gradient goes to each window's first maximum."""

def avg_pool1d(input: Tensor, kernel_size: int | Sequence[int], stride: int | Sequence[int] | None = None,
               padding: int | Sequence[int] = 0) -> Tensor:
    """Window means of (N, C, L) or (C, L) inputs, zero padding counted in the divisor."""

def avg_pool2d(input: Tensor, kernel_size: int | Sequence[int], stride: int | Sequence[int] | None = None,
               padding: int | Sequence[int] = 0) -> Tensor:
    """Window means of (N, C, H, W) or (C, H, W) inputs, zero padding counted in the divisor."""
