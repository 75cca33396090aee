"""Every function of norva_core.nn.functional, re-exported (typed here as the extension's stub
types them; written by scripts/gen-functional-stub.py)."""

from collections.abc import Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

from norva_core import Tensor

_Number: TypeAlias = SupportsFloat | SupportsIndex

__all__ = ["relu", "sigmoid", "tanh", "gelu", "silu", "softplus", "leaky_relu", "softmax", "log_softmax", "cross_entropy", "mse_loss", "dropout", "layer_norm", "conv1d", "conv2d", "max_pool1d", "max_pool2d", "avg_pool1d", "avg_pool2d"]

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

def gelu(py_tensor: Tensor, approximate: str = "none") -> Tensor:
    """x * Phi(x) with Phi the standard normal distribution function, element-wise (PyTorch's
    gelu); approximate="tanh" gives x / 2 * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 x^3))).

    Recorded when the input requires gradients. Another `approximate` raises ValueError; a
    bool tensor raises TypeError.
    """

def silu(py_tensor: Tensor) -> Tensor:
    """x * sigmoid(x), element-wise (PyTorch's silu). Recorded when the input requires
    gradients; a bool tensor raises TypeError."""

def softplus(py_tensor: Tensor, beta: float = 1.0, threshold: float = 20.0) -> Tensor:
    """log(1 + exp(beta * x)) / beta, element-wise, and x itself where beta * x > threshold
    (PyTorch's softplus). Recorded when the input requires gradients; a bool tensor raises
    TypeError."""

def leaky_relu(py_tensor: Tensor, negative_slope: float = 0.01) -> Tensor:
    """x where x > 0, else negative_slope * x, element-wise (PyTorch's leaky_relu). Recorded
    when the input requires gradients; a bool tensor raises TypeError."""

def softmax(
    t: Tensor, axis: SupportsIndex = -1, *, dim: SupportsIndex | None = None
) -> Tensor:
    """exp(t) / sum(exp(t)) along `axis`, computed stably (the row's maximum is subtracted
    first) in float32 and rounded once; a row-major tensor of t's shape and element type.

    Recorded for differentiation. Raises TypeError for a bool tensor and IndexError for an
    axis out of range. `dim` is PyTorch's spelling of `axis` (not both).
    """

def log_softmax(
    t: Tensor, axis: SupportsIndex = -1, *, dim: SupportsIndex | None = None
) -> Tensor:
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

def dropout(x: Tensor, p: float = 0.5, training: bool = True) -> Tensor:
    """Inverted dropout: each element kept with probability 1 - p and multiplied by
    1 / (1 - p) (in float32), the others x * 0; the keep mask comes from the library's
    generator. 16-bit elements are multiplied in float32 and rounded once.

    With p == 0 or training=False: x itself (no copy, no node); with p == 1: x * 0.
    Recorded when x requires gradients (the node keeps the mask; the gradient goes through
    the same mask and factor). Raises ValueError for p outside [0, 1] and TypeError for a
    bool tensor.
    """

def layer_norm(
    input: Tensor,
    normalized_shape: SupportsIndex | Sequence[SupportsIndex],
    weight: Tensor | None = None,
    bias: Tensor | None = None,
    eps: float = 1e-05,
) -> Tensor:
    """PyTorch's layer normalisation: (input - mean) / sqrt(var + eps) * weight + bias, the
    mean and biased variance taken over the trailing axes `normalized_shape` (an int or a
    sequence that must equal input's trailing shape); weight and bias, when given, have that
    shape and input's element type.

    One fused kernel per row in float32 (corrected two-pass moments, accurate for rows with a
    large mean), rounded once; recorded as one node that gives the gradients of input, weight
    and bias. Raises ValueError for shapes or element types that do not fit and TypeError for
    a bool input.
    """

def conv1d(
    input: Tensor,
    weight: Tensor,
    bias: Tensor | None = None,
    stride: int | Sequence[int] = 1,
    padding: int | Sequence[int] | Literal["valid", "same"] = 0,
    dilation: int | Sequence[int] = 1,
    groups: int = 1,
) -> Tensor:
    """1-d convolution (cross-correlation, as PyTorch) of input (N, C, L) or (C, L) with
    weight (out_channels, in_channels / groups, kL) plus bias (out_channels). padding 'same'
    needs stride 1 and puts an odd total's extra element at the end. 16-bit operands are
    computed in float32 and rounded once. Recorded for differentiation (input, weight, bias).
    Raises ValueError naming the argument and the numbers that disagree.
    """

def conv2d(
    input: Tensor,
    weight: Tensor,
    bias: Tensor | None = None,
    stride: int | Sequence[int] = 1,
    padding: int | Sequence[int] | Literal["valid", "same"] = 0,
    dilation: int | Sequence[int] = 1,
    groups: int = 1,
) -> Tensor:
    """2-d convolution (cross-correlation, as PyTorch) of input (N, C, H, W) or (C, H, W)
    with weight (out_channels, in_channels / groups, kH, kW) plus bias (out_channels); as
    conv1d otherwise.
    """

def max_pool1d(
    input: Tensor,
    kernel_size: int | Sequence[int],
    stride: int | Sequence[int] | None = None,
    padding: int | Sequence[int] = 0,
) -> Tensor:
    """Maximum over windows of (N, C, L) or (C, L) (stride defaults to kernel_size; padding
    counts as -inf and is at most half the kernel). Recorded: the gradient goes to each
    window's first maximum, as PyTorch.
    """

def max_pool2d(
    input: Tensor,
    kernel_size: int | Sequence[int],
    stride: int | Sequence[int] | None = None,
    padding: int | Sequence[int] = 0,
) -> Tensor:
    """Maximum over windows of (N, C, H, W) or (C, H, W); as max_pool1d otherwise."""

def avg_pool1d(
    input: Tensor,
    kernel_size: int | Sequence[int],
    stride: int | Sequence[int] | None = None,
    padding: int | Sequence[int] = 0,
) -> Tensor:
    """Mean over windows of (N, C, L) or (C, L), zero padding counted in the divisor
    (PyTorch's count_include_pad=True); 16-bit summed in float32 and rounded once. Recorded.
    """

def avg_pool2d(
    input: Tensor,
    kernel_size: int | Sequence[int],
    stride: int | Sequence[int] | None = None,
    padding: int | Sequence[int] = 0,
) -> Tensor:
    """Mean over windows of (N, C, H, W) or (C, H, W); as avg_pool1d otherwise."""
