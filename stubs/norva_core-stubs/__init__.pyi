"""A small CPU tensor library with reverse-mode automatic differentiation.

`Tensor` holds an immutable n-dimensional array of float32, float16, bfloat16 or bool elements.
Arithmetic on tensors that require gradients is recorded on the calling thread's graph;
`backward()` differentiates it and `grad()` reads the result. `nn.functional` holds the
rectifier, the logistic function, the hyperbolic tangent, softmax and the losses.
"""

from collections.abc import Callable, Iterator, Sequence
from types import EllipsisType, TracebackType
from typing import (
    Any,
    ClassVar,
    Final,
    Literal,
    ParamSpec,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypeVar,
    final,
    overload,
)

import numpy as np
import numpy.typing as npt

__all__ = ["Tensor", "nn"]

# A Python number: anything with __float__ or __index__ (float, int, bool, NumPy scalars). It is
# rounded to the nearest float32 before use.
_Number: TypeAlias = SupportsFloat | SupportsIndex

# One entry of an index: an integer, a slice, None (a new axis of extent 1), the ellipsis, or an
# integer array (a list or NumPy array of integers; at most one per index).
_IndexEntry: TypeAlias = (
    SupportsIndex | slice | None | EllipsisType | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
)

# The names the constructor accepts for an element type.
_DTypeName: TypeAlias = Literal["f32", "float32", "f16", "float16", "bf16", "bfloat16", "bool"]
# What a dtype argument may be: one of those names, or a type or NumPy dtype with one of them.
_DType: TypeAlias = _DTypeName | str | type | np.dtype[Any] | None

_P = ParamSpec("_P")
_R = TypeVar("_R")

@final
class Tensor:
    """An immutable n-dimensional array on the CPU, optionally recording gradients.

    Tensor(data, dtype=None, device="cpu", requires_grad=False)

    Every operation returns a new tensor; nothing changes an existing one.
    """

    __hash__: ClassVar[None]  # type: ignore[assignment]
    # NumPy's opt-out for types with operators of their own: an ndarray on either side of an
    # operator or comparison defers to the tensor instead of treating it as an opaque object, so
    # a tensor and an array that is not a number raise TypeError (`==` falls back to identity).
    __array_ufunc__: ClassVar[None]

    def __new__(
        cls,
        data: npt.ArrayLike,
        dtype: _DType = None,
        device: str = "cpu",
        requires_grad: bool | np.bool_ = False,
    ) -> Tensor:
        """Copies `data` (anything `numpy.array` accepts) into a new tensor.

        dtype: "f32"/"float32" (the default), "f16"/"float16", "bf16"/"bfloat16" or "bool"; a
        NumPy type or dtype with one of these names (np.float16, np.dtype("float16")) works too.
        device: "cpu", in any letter case. requires_grad: a bool; True makes the tensor a leaf
        of the calling thread's graph whose gradient `grad()` returns after `backward()`.

        Raises ValueError for an unknown dtype name or device, TypeError for a non-bool
        requires_grad or non-str device, and NumPy's own error for data it cannot convert.
        """

    # Properties

    @property
    def shape(self) -> list[int]:
        """The extent of each axis, outermost first; [] for a zero-dimensional tensor."""

    @property
    def ndim(self) -> int:
        """The number of axes."""

    @property
    def strides(self) -> list[int]:
        """The step of each axis through the tensor's buffer, counted in elements (not bytes)."""

    @property
    def dtype(self) -> Literal["f32", "f16", "bf16", "bool"]:
        """The element type: "f32", "f16", "bf16" or "bool" (accepted back by the constructor)."""

    @property
    def device(self) -> Literal["cpu"]:
        """Always "cpu"."""

    @property
    def requires_grad(self) -> bool:
        """Whether operations on this tensor are recorded for differentiation."""

    @property
    def size(self) -> int:
        """The number of elements: the product of the shape (1 for a zero-dimensional tensor)."""

    # Conversion and shape methods

    def to_numpy(self) -> npt.NDArray[Any]:
        """A new NumPy array holding a copy of the elements (float32, float16, bfloat16 or bool).

        The array never shares memory with the tensor.
        """

    def reshape(self, shape: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]) -> Tensor:
        """The same elements, in row-major order, with a new shape of the same element count.

        Every extent is given explicitly (no -1); a shape with an extent of 0 has no elements,
        however large its other extents. Any sequence works, including an object registered as
        collections.abc.Sequence. Any layout, transposed ones included, can be reshaped.
        Recorded for differentiation. Raises ValueError when the element count differs,
        TypeError for a non-sequence, OverflowError for a negative extent.
        """

    def transpose(self, dim0: SupportsIndex, dim1: SupportsIndex) -> Tensor:
        """The tensor with axes `dim0` and `dim1` exchanged (a strided copy, no element moves).

        Axes count from 0; negative axes are refused (OverflowError) and an axis not below
        `ndim` raises IndexError. Recorded for differentiation.
        """

    def zeros_like(self) -> Tensor:
        """A new tensor of the same shape and element type filled with zeros (False for bool).

        Never records and never requires gradients.
        """

    def ones_like(self) -> Tensor:
        """A new tensor of the same shape and element type filled with ones (True for bool).

        Never records and never requires gradients.
        """

    # Python scalars, lists and the representation

    def item(self) -> float | bool:
        """The only element of a one-element tensor (of any shape) as a Python float, or a bool
        for a bool tensor. Any other element count raises ValueError."""

    def tolist(self) -> Any:
        """The elements as nested Python lists of floats (bools for a bool tensor), one level per
        axis; a zero-dimensional tensor gives the number itself."""

    def __float__(self) -> float:
        """float(t): the only element of a one-element tensor; TypeError for other counts."""

    def __int__(self) -> int:
        """int(t): the only element of a one-element tensor, truncated toward zero; TypeError for
        other counts, ValueError for NaN, OverflowError for an infinity."""

    def __bool__(self) -> bool:
        """The truth value of a one-element tensor: its element is non-zero (NaN is true). Any
        other element count raises ValueError (ambiguous: use any() or all())."""

    # Interchange with NumPy and DLPack consumers

    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        """NumPy's array protocol: `np.asarray(t)` is a read-only view of the tensor's elements
        (no copy; it keeps them alive).

        dtype: convert to this NumPy dtype (a new array). copy: None shares when no conversion
        is needed, True always copies, False never copies (a conversion raises ValueError).
        """

    def __dlpack__(
        self,
        *,
        stream: None = None,
        max_version: tuple[int, int] | None = None,
        dl_device: tuple[int, int] | None = None,
        copy: bool | None = None,
    ) -> Any:
        """A DLPack capsule sharing the tensor's elements (`np.from_dlpack(t)`,
        `torch.from_dlpack(t)`), flagged read-only for consumers of DLPack 1 or later.

        copy=True hands over a private copy; a layout with negative strides is handed over as a
        copy, or refused with BufferError when copy=False. A device other than the CPU (1, 0)
        raises BufferError; a stream other than None raises ValueError.
        """

    def __dlpack_device__(self) -> tuple[int, int]:
        """The DLPack device of the tensor: (1, 0), the CPU."""

    @staticmethod
    def from_dlpack(obj: Any) -> Tensor:
        """A new tensor holding a copy of the elements of a DLPack producer on the CPU (a NumPy
        array, a PyTorch tensor, ...) or of a DLPack capsule, in the producer's element type.

        float32, float16, bfloat16 and bool elements are accepted, with any strides; other types
        raise TypeError, other devices BufferError. The result does not require gradients.
        """

    # Reductions. `axis`: None (every axis), an axis or a sequence of axes; negative axes count
    # from the end. With keepdims the reduced axes stay with extent 1. NumPy's np.sum, np.mean,
    # np.max, np.min, np.any and np.all call these methods; their `dtype` and `out` must be None.

    def sum(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        dtype: None = None,
        out: None = None,
    ) -> Tensor:
        """The sum over `axis` of a float tensor; over no elements 0.

        Accumulated pairwise in float32 and rounded once to the element type. Recorded for
        differentiation (the gradient is spread over the reduced axes). Raises TypeError for a
        bool tensor, IndexError for an axis out of range and ValueError for a repeated axis.
        """

    def mean(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        dtype: None = None,
        out: None = None,
    ) -> Tensor:
        """The mean over `axis` of a float tensor: the float32 sum divided by the count, rounded
        once; over no elements NaN. Recorded for differentiation. Errors as for sum()."""

    def max(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
    ) -> Tensor:
        """The maximum over `axis` of a float tensor; NaN if a NaN is among the elements, and +0
        above -0.

        Recorded for differentiation: the gradient is shared equally among the elements equal to
        the maximum. Raises ValueError when a reduced axis has extent 0; otherwise as sum().
        """

    def min(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
    ) -> Tensor:
        """The minimum over `axis` of a float tensor; NaN if a NaN is among the elements, and -0
        below +0. Gradient and errors as for max()."""

    def any(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
    ) -> Tensor:
        """Whether any element over `axis` of a bool tensor is True (False over no elements).

        Never recorded. Raises TypeError for a float tensor.
        """

    def all(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
    ) -> Tensor:
        """Whether every element over `axis` of a bool tensor is True (True over no elements).

        Never recorded. Raises TypeError for a float tensor.
        """

    def astype(self, dtype: _DType) -> Tensor:
        """The elements converted to another element type (named as for the constructor; None
        is float32), in the same shape and memory layout.

        Between float types each value is rounded once to nearest, ties to even (float16 and
        bfloat16 convert through float32 exactly); to bool, non-zero is True (NaN too, -0.0 is
        False); from bool, False and True become 0 and 1. Recorded between float types: the
        gradient is the incoming one cast back. A cast to or from bool is not differentiable:
        its result does not require gradients. A cast to the tensor's own type shares its
        elements. Raises ValueError for an unknown dtype name.
        """

    # Differentiation

    def backward(self, gradient: Tensor | npt.ArrayLike | None = None) -> None:
        """Differentiates the sum of this tensor's elements, each multiplied by the matching
        element of `gradient` (all ones when it is None), through the calling thread's graph.

        `gradient`: a tensor of this tensor's shape and element type, or data of its shape that
        NumPy converts (converted to the element type like the constructor's data).
        Afterwards `grad()` of every tensor on the way (leaves and intermediate results) holds
        its gradient, this tensor's own being the seed; a later `backward()` replaces the
        gradients it reaches instead of adding. Raises ValueError when the tensor does not
        require gradients or `gradient` has another shape, TypeError for a gradient tensor of
        another element type, RuntimeError when the graph was discarded by
        `Tensor.clear_graph()` or belongs to another thread.
        """

    def detach(self) -> Tensor:
        """The same elements (shared, not copied) outside the graph: the result never requires
        gradients, and gradients do not flow through it into this tensor."""

    @staticmethod
    def no_grad() -> NoGrad:
        """A scope in which operations on the calling thread record nothing.

        `with Tensor.no_grad(): ...` runs its body without recording: results do not require
        gradients and the graph does not grow. Scopes nest, end even when the body raises, and
        affect only the thread that entered them. `@Tensor.no_grad()` above a function runs
        every call of it in a scope. Tensors created with requires_grad=True inside a scope are
        still leaves of the graph.
        """

    def grad(self) -> npt.NDArray[Any] | None:
        """A new NumPy array with this tensor's gradient from the last `backward()` that reached
        it, or None (never reached, does not require gradients, or its graph was cleared).

        The gradient has the tensor's shape and element type.
        """

    @staticmethod
    def clear_graph() -> None:
        """Discards the calling thread's recorded graph and all its gradients.

        Call it after each training step: the graph otherwise grows with every recorded
        operation. Tensors recorded before it can no longer be differentiated.
        """

    # Indexing and the first axis

    def __getitem__(self, key: _IndexEntry | tuple[_IndexEntry, ...], /) -> Tensor:
        """t[key] with NumPy's rules: integers (negative from the end), slices with any step
        (negative too), None, one ellipsis, and one integer array or list of integers selecting
        positions along one axis.

        Without an integer array the result is a view: it shares this tensor's elements (no
        copy, O(1)). With one, the result is a copy. Both are recorded when the tensor requires
        gradients: the gradient lands in the selected positions, summed where one repeats.
        Raises IndexError for a position out of range (naming the axis) or an invalid entry, and
        TypeError for boolean masks and for more than one integer array.
        """

    def __len__(self) -> int:
        """The extent of the first axis; TypeError for a 0-d tensor."""

    def __iter__(self) -> Iterator[Tensor]:
        """t[0], t[1], ... over the first axis (views); TypeError for a 0-d tensor."""

    # Arithmetic: recorded when an operand requires gradients. A number is rounded to float32
    # first; dividing by a number multiplies by its float32 reciprocal (for float16 and bfloat16
    # the reciprocal itself, the product rounded once). An operand that is not a number (its
    # float conversion raises TypeError) is declined, so Python raises TypeError; any other error
    # of the conversion propagates (OverflowError for an int beyond a double).

    def __add__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise sum, broadcasting two tensors' shapes."""

    def __radd__(self, other: _Number, /) -> Tensor:
        """number + tensor, element-wise."""

    def __sub__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise difference, broadcasting two tensors' shapes (number - tensor is not
        supported)."""

    def __mul__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise product, broadcasting two tensors' shapes."""

    def __rmul__(self, other: _Number, /) -> Tensor:
        """number * tensor, element-wise."""

    def __truediv__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise quotient, broadcasting two tensors' shapes; by a number, multiplication
        by its float32 reciprocal, which 16-bit elements are multiplied by as it is (widened,
        multiplied in float32, rounded once)."""

    def __rtruediv__(self, other: _Number, /) -> Tensor:
        """number / tensor, element-wise."""

    def __matmul__(self, other: Tensor, /) -> Tensor:
        """Batched matrix product over the last two axes; leading (batch) axes broadcast.

        Both operands need at least two axes. 16-bit operands accumulate in float32 and round
        once per output element.
        """

    # Element-wise functions of float tensors: same shape, element type and strides; recorded when
    # the tensor requires gradients. float16/bfloat16 values are widened to float32, computed once
    # and rounded once. A bool tensor raises TypeError naming the operation.

    def __neg__(self) -> Tensor:
        """-t: every element with its sign flipped (exactly; -0.0 for 0.0)."""

    def __abs__(self) -> Tensor:
        """abs(t): every element's magnitude. The gradient at 0 is 0."""

    def __pow__(self, other: _Number, mod: None = None, /) -> Tensor:
        """t ** p for a number p (rounded to float32): C's powf element by element (0 ** 0 is 1,
        (-0.0) ** 0.5 is +0.0, a negative base with a non-integer exponent gives NaN). The gradient
        is p * t ** (p - 1), and 0 everywhere for p == 0. A tensor exponent and a modulus are not
        supported."""

    def exp(self) -> Tensor:
        """e raised to each element (within 1 ulp in float32)."""

    def log(self) -> Tensor:
        """The natural logarithm of each element: -inf at 0, NaN below 0."""

    def sqrt(self) -> Tensor:
        """The square root of each element, correctly rounded: sqrt(-0.0) is -0.0, NaN below 0."""

    def tanh(self) -> Tensor:
        """The hyperbolic tangent of each element."""

    def sigmoid(self) -> Tensor:
        """The logistic function 1 / (1 + exp(-x)) of each element."""

    def erf(self) -> Tensor:
        """The error function 2 / sqrt(pi) * integral of exp(-t^2) from 0 to x, of each element."""

    # Logical operations on bool tensors (never recorded)

    def __and__(self, other: Tensor, /) -> Tensor:
        """Element-wise AND of two bool tensors, broadcasting their shapes."""

    def __or__(self, other: Tensor, /) -> Tensor:
        """Element-wise OR of two bool tensors, broadcasting their shapes."""

    def __xor__(self, other: Tensor, /) -> Tensor:
        """Element-wise XOR of two bool tensors, broadcasting their shapes."""

    def __invert__(self) -> Tensor:
        """Element-wise NOT of a bool tensor."""

    # Comparisons: bool tensors, never recorded. A tensor of another element type raises
    # RuntimeError.

    def __lt__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise self < other."""

    def __le__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise self <= other."""

    def __gt__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise self > other."""

    def __ge__(self, other: Tensor | _Number, /) -> Tensor:
        """Element-wise self >= other."""

    # A tensor or number gives a bool tensor; any other object compares by identity.
    @overload  # type: ignore[override]
    def __eq__(self, other: Tensor | _Number, /) -> Tensor:  # type: ignore[overload-overlap]
        """Element-wise self == other (a bool tensor); any other object gives a bool."""

    @overload
    def __eq__(self, other: object, /) -> bool: ...
    # A tensor or number gives a bool tensor; any other object compares by identity.
    @overload  # type: ignore[override]
    def __ne__(self, other: Tensor | _Number, /) -> Tensor:  # type: ignore[overload-overlap]
        """Element-wise self != other (a bool tensor); any other object gives a bool."""

    @overload
    def __ne__(self, other: object, /) -> bool: ...
    def __req__(self, other: _Number) -> Tensor:
        """Element-wise other == self, for a number `other`."""

    def __rgt__(self, other: _Number) -> Tensor:
        """Element-wise other > self (that is, self < other), for a number `other`."""

    def __rlt__(self, other: _Number) -> Tensor:
        """Element-wise other < self (that is, self > other), for a number `other`."""

@final
class NoGrad:
    """A scope without recording, made by `Tensor.no_grad()`: a context manager, and a
    decorator whose result calls the function inside a scope."""

    def __enter__(self) -> None:
        """Stops recording on the calling thread (one more level of nesting)."""

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> Literal[False]:
        """Ends the innermost scope of the calling thread; never suppresses an exception.

        Raises RuntimeError on a thread that is not inside a scope.
        """

    def __call__(self, func: Callable[_P, _R], /) -> Callable[_P, _R]:
        """`func` wrapped so that every call of it runs inside a scope (functools.wraps keeps
        its name and docstring). Raises TypeError unless given exactly one callable."""

    def __get__(self, instance: object, owner: type | None = None, /) -> Any:
        """A decorated function bound to an instance, like a method."""

class InternalError(BaseException):
    """A broken internal invariant of the tensor engine; please report it. Derives from
    BaseException so that ordinary `except Exception` handlers do not swallow it."""

class _Functional(Protocol):
    """The submodule nn.functional (reached by attribute: `import norva_core.nn` does not work)."""

    def relu(self, py_tensor: Tensor) -> Tensor:
        """The rectifier max(x, 0), element-wise; NaN and -0 give +0.

        Same shape and element type as the input; recorded when the input requires gradients
        (the gradient passes where the input is above zero). A bool tensor raises TypeError.
        """

    def sigmoid(self, py_tensor: Tensor) -> Tensor:
        """The logistic function 1 / (1 + exp(-x)), element-wise; the same as `py_tensor.sigmoid()`.

        Recorded when the input requires gradients (gradient y (1 - y)). A bool tensor raises
        TypeError.
        """

    def tanh(self, py_tensor: Tensor) -> Tensor:
        """The hyperbolic tangent, element-wise; the same as `py_tensor.tanh()`.

        Recorded when the input requires gradients (gradient 1 - y^2). A bool tensor raises
        TypeError.
        """

    def gelu(self, py_tensor: Tensor, approximate: str = "none") -> Tensor:
        """x * Phi(x) with Phi the standard normal distribution function, element-wise (PyTorch's
        gelu); approximate="tanh" gives x / 2 * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 x^3))).

        Recorded when the input requires gradients. Another `approximate` raises ValueError; a
        bool tensor raises TypeError.
        """

    def silu(self, py_tensor: Tensor) -> Tensor:
        """x * sigmoid(x), element-wise (PyTorch's silu). Recorded when the input requires
        gradients; a bool tensor raises TypeError."""

    def softplus(self, py_tensor: Tensor, beta: float = 1.0, threshold: float = 20.0) -> Tensor:
        """log(1 + exp(beta * x)) / beta, element-wise, and x itself where beta * x > threshold
        (PyTorch's softplus). Recorded when the input requires gradients; a bool tensor raises
        TypeError."""

    def leaky_relu(self, py_tensor: Tensor, negative_slope: float = 0.01) -> Tensor:
        """x where x > 0, else negative_slope * x, element-wise (PyTorch's leaky_relu). Recorded
        when the input requires gradients; a bool tensor raises TypeError."""

    def softmax(self, t: Tensor, axis: SupportsIndex = -1) -> Tensor:
        """exp(t) / sum(exp(t)) along `axis`, computed stably (the row's maximum is subtracted
        first) in float32 and rounded once; a row-major tensor of t's shape and element type.

        Recorded for differentiation. Raises TypeError for a bool tensor and IndexError for an
        axis out of range.
        """

    def log_softmax(self, t: Tensor, axis: SupportsIndex = -1) -> Tensor:
        """t - log(sum(exp(t))) along `axis`, computed stably: log_softmax of [1000, 0] is
        [0, -1000]. Otherwise as softmax()."""

    def cross_entropy(
        self,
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

    def mse_loss(self, prediction: Tensor, target: Tensor) -> Tensor:
        """The mean of (prediction - target) ** 2 over the broadcast shape, a 0-d tensor.

        Recorded for differentiation (each operand's gradient is summed back to its shape).
        Raises ValueError for different element types and RuntimeError for shapes that do not
        broadcast.
        """

class _NN(Protocol):
    """The submodule nn (reached by attribute: `import norva_core.nn` does not work)."""

    @property
    def functional(self) -> _Functional:
        """Functions on tensors: relu, sigmoid, tanh, softmax, log_softmax, cross_entropy,
        mse_loss."""

nn: Final[_NN]
"""Neural-network helpers: `nn.functional.relu`, `sigmoid`, `tanh`, `softmax`, `log_softmax`,
`cross_entropy` and `mse_loss`."""

__version__: Final[str]
"""The version of the installed norva package (the distribution's metadata version)."""
