"""A small CPU tensor library with reverse-mode automatic differentiation.

`Tensor` holds an immutable n-dimensional array of float32, float16, bfloat16 or bool elements.
Arithmetic on tensors that require gradients is recorded on the calling thread's graph;
`backward()` differentiates it and `grad()` reads the result. `nn.functional` holds the
rectifier, the logistic function, the hyperbolic tangent, softmax, the losses and dropout;
`random` the library's generator.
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
from typing_extensions import disjoint_base

__all__ = ["Tensor", "nn", "random", "where", "maximum", "minimum", "concatenate", "stack", "zeros", "ones", "full",
           "arange", "eye"]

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

# Subclassable (norva.nn.Parameter is a subclass), but its C layout cannot be combined with
# another such base.
@disjoint_base
class Tensor:
    """An immutable n-dimensional array on the CPU, optionally recording gradients.

    Tensor(data, dtype=None, device="cpu", requires_grad=False)

    Every operation returns a new tensor; nothing changes an existing one.
    """

    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __array_ufunc__(self, ufunc: np.ufunc, method: str, /, *inputs: Any, **kwargs: Any) -> Any:
        """NumPy's dispatch for ufuncs: np.exp(t), np.maximum(t, u), np.add(t, 2),
        np.add.reduce(t) and scipy.special.expit(t) run the tensor's own operation and return a
        tensor, recorded like the method.

        A ufunc the library has no operation for, a ufunc method other than __call__ (except the
        reductions np.add/maximum/minimum/logical_and/logical_or.reduce), out= or another keyword,
        and a NumPy array among the operands raise TypeError naming the ufunc and what to write
        instead. NumPy scalars and zero-dimensional arrays are numbers.
        """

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

        A view sharing the tensor's elements (O(1)) whenever the layout allows it, as NumPy's
        reshape decides; otherwise a row-major copy. Every extent is given explicitly (no -1); a
        shape with an extent of 0 has no elements, however large its other extents. Any sequence
        works, including an object registered as collections.abc.Sequence. Any layout, transposed
        ones included, can be reshaped. Recorded for differentiation. Raises ValueError when the
        element count differs, TypeError for a non-sequence, OverflowError for a negative extent.
        """

    def transpose(self, dim0: SupportsIndex, dim1: SupportsIndex) -> Tensor:
        """A view with axes `dim0` and `dim1` exchanged (O(1): the strides show the exchange).

        Axes count from 0; negative axes are refused (OverflowError) and an axis not below
        `ndim` raises IndexError. Recorded for differentiation.
        """

    # The shape views below share the tensor's elements (O(1), nothing copied) and are recorded
    # for differentiation: the gradient flows back to the tensor's shape. Negative axes count
    # from the end; an axis out of range raises IndexError, a shape or value that does not fit
    # ValueError, an argument of the wrong type TypeError.

    @property
    def T(self) -> Tensor:
        """A view with every axis reversed (NumPy's .T)."""

    @property
    def mT(self) -> Tensor:
        """A view with the last two axes exchanged; ValueError for fewer than two axes."""

    def permute(self, *axes: SupportsIndex | Sequence[SupportsIndex]) -> Tensor:
        """A view whose axis i is the tensor's axis axes[i]: permute(2, 0, 1) or permute((2, 0, 1)).

        NumPy's transpose(axes): every axis exactly once (ValueError otherwise).
        """

    def squeeze(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
    ) -> Tensor:
        """A view without the axes of extent 1 in `axis` (None: every axis of extent 1).

        NumPy's squeeze: an axis of another extent raises ValueError. `dim` is an alias of `axis`.
        """

    def expand_dims(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
    ) -> Tensor:
        """A view with axes of extent 1 at the positions `axis` of the result (NumPy's expand_dims).

        `axis` is required (an int or a tuple of ints); `dim` is an alias (PyTorch's unsqueeze).
        """

    def flatten(
        self,
        start_axis: SupportsIndex = 0,
        end_axis: SupportsIndex = -1,
        *,
        start_dim: SupportsIndex | None = None,
        end_dim: SupportsIndex | None = None,
    ) -> Tensor:
        """The axes from `start_axis` to `end_axis` (inclusive) merged into one.

        Without arguments the one-dimensional tensor of all elements in row-major order (a
        zero-dimensional tensor gives shape [1]). A view when the layout allows it, otherwise a
        row-major copy, as for reshape. `start_dim` and `end_dim` are aliases.
        """

    def broadcast_to(self, shape: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]) -> Tensor:
        """A view of the tensor broadcast to `shape` (stride 0 along the broadcast axes).

        NumPy's broadcasting rules; ValueError for a shape the tensor does not broadcast to. The
        gradient is summed back to the tensor's shape.
        """

    def split(
        self,
        indices_or_sections: SupportsIndex | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]],
        axis: SupportsIndex = 0,
        *,
        dim: SupportsIndex | None = None,
    ) -> list[Tensor]:
        """Views of the pieces of the tensor along `axis` (NumPy's split).

        An int is a number of equal pieces, which must divide the extent (ValueError otherwise);
        a sequence gives the split points, clipped into the axis as slice bounds. The pieces that
        take part in a loss pass their gradients back to their positions. `dim` is an alias.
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
    # PyTorch's spellings `dim` and `keepdim` are aliases of `axis` and `keepdims` (giving both
    # spellings of one argument raises TypeError).

    def sum(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        dtype: None = None,
        out: None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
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
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> Tensor:
        """The mean over `axis` of a float tensor: the float32 sum divided by the count, rounded
        once; over no elements NaN. Recorded for differentiation. Errors as for sum()."""

    def max(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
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
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> Tensor:
        """The minimum over `axis` of a float tensor; NaN if a NaN is among the elements, and -0
        below +0. Gradient and errors as for max()."""

    def any(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> Tensor:
        """Whether any element over `axis` of a bool tensor is True (False over no elements).

        Never recorded. Raises TypeError for a float tensor.
        """

    def all(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> Tensor:
        """Whether every element over `axis` of a bool tensor is True (True over no elements).

        Never recorded. Raises TypeError for a float tensor.
        """

    def argmax(
        self,
        axis: SupportsIndex | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
        *,
        dim: SupportsIndex | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> npt.NDArray[np.int64] | np.int64:
        """The position of the maximum along `axis` (None: of the flattened elements), for every
        element type: the value and type numpy.argmax gives (an int64 array, or an np.int64 for
        no remaining axes). The first position of the extreme wins; NaN counts as the largest
        value, -0 equals +0; for bool the first True. The result indexes tensors and serves as
        cross_entropy targets. Never recorded.

        Raises ValueError for a reduced axis of extent 0, IndexError for an axis out of range.
        """

    def argmin(
        self,
        axis: SupportsIndex | None = None,
        keepdims: bool | np.bool_ = False,
        out: None = None,
        *,
        dim: SupportsIndex | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> npt.NDArray[np.int64] | np.int64:
        """The position of the minimum along `axis`, as numpy.argmin (NaN counts as the smallest
        value; for bool the first False). As argmax() otherwise."""

    def var(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        ddof: SupportsFloat | SupportsIndex = 0,
        dtype: None = None,
        out: None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> Tensor:
        """NumPy's variance over `axis` of a float tensor: the squared deviations from the mean
        divided by max(n - ddof, 0) (ddof=0 by default, unlike PyTorch's var). Two passes around
        the mean with binary64 sums, so data with a large mean stay accurate; rounded once.

        Recorded for differentiation (gradient 2 (x - mean) / (n - ddof)). Errors as for sum().
        """

    def std(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        ddof: SupportsFloat | SupportsIndex = 0,
        dtype: None = None,
        out: None = None,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> Tensor:
        """The square root of var() with the same arguments. Recorded for differentiation
        (gradient (x - mean) / ((n - ddof) std))."""

    def logsumexp(
        self,
        axis: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdims: bool | np.bool_ = False,
        *,
        dim: SupportsIndex | Sequence[SupportsIndex] | None = None,
        keepdim: bool | np.bool_ | None = None,
    ) -> Tensor:
        """log(sum(exp(t))) over `axis` of a float tensor, stable for large values (the maximum
        is taken out first); -inf over no elements. Recorded for differentiation: the gradient
        is the softmax over the reduced axes."""

    def clip(
        self,
        min: _Number | None = None,
        max: _Number | None = None,
        out: None = None,
    ) -> Tensor:
        """NumPy's clip of a float tensor with numbers (None: no bound; each rounded to the
        element type): min where t < min, max where above max; NaN passes through. Recorded for
        differentiation: the gradient passes where min <= t <= max and is 0 elsewhere."""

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

    def triu(self, k: SupportsIndex = 0) -> Tensor:
        """The elements on and above diagonal `k` of the last two axes (0: the main diagonal,
        positive: above it), zeros elsewhere; NumPy's triu. A one-axis tensor of extent n is taken
        as n equal rows (an n x n result); a 0-d tensor raises ValueError. Every element type;
        recorded for differentiation (the gradient is masked the same way)."""

    def tril(self, k: SupportsIndex = 0) -> Tensor:
        """The elements on and below diagonal `k` of the last two axes, zeros elsewhere; NumPy's
        tril. Otherwise as triu()."""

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

    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]:
        """The pickled form, for every protocol: `(norva_core._rebuild_tensor, (data, dtype,
        shape, requires_grad))` with the elements as row-major little-endian bytes. An instance
        of a subclass reduces to `(type(self), (values, dtype, "cpu", requires_grad), __dict__)`.
        Never unpickle data you do not trust."""

    def __reduce__(self) -> tuple[Any, ...]:
        """The same reduction as __reduce_ex__."""

    def __copy__(self) -> Tensor:
        """copy.copy(t): another object for the same value (elements, node and flag shared;
        tensors never change). A subclass instance is copied through __reduce_ex__(4)."""

    def __deepcopy__(self, memo: dict[int, Any], /) -> Tensor:
        """copy.deepcopy(t): a new tensor with its own copy of the elements, a new leaf of the
        calling thread's tape when t requires gradients. A subclass instance is copied through
        __reduce_ex__(4), its state deep-copied."""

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
        """`func` wrapped so that every call of it runs inside a scope: an ordinary function
        (functools.wraps keeps its name, docstring and module, so it pickles by reference).
        For a generator function, every step of the generator's body runs inside a scope.
        Raises TypeError unless given exactly one callable."""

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

    def softmax(
        self, t: Tensor, axis: SupportsIndex = -1, *, dim: SupportsIndex | None = None
    ) -> Tensor:
        """exp(t) / sum(exp(t)) along `axis`, computed stably (the row's maximum is subtracted
        first) in float32 and rounded once; a row-major tensor of t's shape and element type.

        Recorded for differentiation. Raises TypeError for a bool tensor and IndexError for an
        axis out of range. `dim` is PyTorch's spelling of `axis` (not both).
        """

    def log_softmax(
        self, t: Tensor, axis: SupportsIndex = -1, *, dim: SupportsIndex | None = None
    ) -> Tensor:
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

    def dropout(self, x: Tensor, p: float = 0.5, training: bool = True) -> Tensor:
        """Inverted dropout: each element kept with probability 1 - p and multiplied by
        1 / (1 - p) (in float32), the others x * 0; the keep mask comes from the library's
        generator. 16-bit elements are multiplied in float32 and rounded once.

        With p == 0 or training=False: x itself (no copy, no node); with p == 1: x * 0.
        Recorded when x requires gradients (the node keeps the mask; the gradient goes through
        the same mask and factor). Raises ValueError for p outside [0, 1] and TypeError for a
        bool tensor.
        """

    def layer_norm(
        self,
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
        self,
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
        self,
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
        self,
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
        self,
        input: Tensor,
        kernel_size: int | Sequence[int],
        stride: int | Sequence[int] | None = None,
        padding: int | Sequence[int] = 0,
    ) -> Tensor:
        """Maximum over windows of (N, C, H, W) or (C, H, W); as max_pool1d otherwise."""

    def avg_pool1d(
        self,
        input: Tensor,
        kernel_size: int | Sequence[int],
        stride: int | Sequence[int] | None = None,
        padding: int | Sequence[int] = 0,
    ) -> Tensor:
        """Mean over windows of (N, C, L) or (C, L), zero padding counted in the divisor
        (PyTorch's count_include_pad=True); 16-bit summed in float32 and rounded once. Recorded.
        """

    def avg_pool2d(
        self,
        input: Tensor,
        kernel_size: int | Sequence[int],
        stride: int | Sequence[int] | None = None,
        padding: int | Sequence[int] = 0,
    ) -> Tensor:
        """Mean over windows of (N, C, H, W) or (C, H, W); as avg_pool1d otherwise."""

class _Random(Protocol):
    """The submodule random (reached by attribute: `import norva_core.random` does not work):
    one Philox4x32-10 stream per process, the same numbers at every instruction-set level."""

    def seed(self, n: SupportsIndex) -> None:
        """Restarts the stream with key `n` (an integer in [0, 2**64); ValueError otherwise)."""

    def normal(
        self,
        shape: Sequence[SupportsIndex],
        mean: _Number = 0.0,
        std: _Number = 1.0,
        dtype: _DType = None,
        *,
        requires_grad: bool | np.bool_ = False,
    ) -> Tensor:
        """A new leaf of normal numbers (Box-Muller in float32, then z * std + mean; a 16-bit
        dtype rounds the float32 values once). Raises ValueError for std below 0 and TypeError
        for dtype bool."""

    def uniform(
        self,
        shape: Sequence[SupportsIndex],
        low: _Number = 0.0,
        high: _Number = 1.0,
        dtype: _DType = None,
        *,
        requires_grad: bool | np.bool_ = False,
    ) -> Tensor:
        """A new leaf of uniform numbers u * (high - low) + low, u on a grid of 2**-24 in
        [0, 1). Raises ValueError unless low <= high with a finite range."""

random: Final[_Random]
"""The library's generator: `seed`, `normal`, `uniform`."""

def _rebuild_tensor(data: bytes, dtype: str, shape: Sequence[SupportsIndex], requires_grad: bool | np.bool_) -> Tensor:
    """Internal: the tensor a pickle describes (see Tensor.__reduce_ex__); a new leaf of the
    calling thread's tape when requires_grad is set."""


def where(condition: Tensor, x: Tensor | _Number, y: Tensor | _Number) -> Tensor:
    """x where the bool tensor `condition` is True, y elsewhere; all three broadcast. x and y are
    tensors of one element type (bool included) or numbers (a number takes the other operand's
    element type; two numbers give float32). Elements are copied exactly. Recorded for
    differentiation: x's gradient is the result's where the condition holds, y's elsewhere,
    each summed back to its operand's shape.

    Raises TypeError for a condition that is not a bool tensor, ValueError for different
    element types (or a number with bool tensors), RuntimeError for shapes that do not
    broadcast.
    """

def maximum(a: Tensor | _Number, b: Tensor | _Number) -> Tensor:
    """NumPy's element-wise maximum of two float tensors (broadcast) or a tensor and a number:
    NaN propagates; of two equal values (-0 and +0 included) the second operand is the result.
    Recorded for differentiation: the gradient goes to the larger operand, half to each on a
    tie. Raises TypeError for two numbers or bool tensors, ValueError for different element
    types."""

def minimum(a: Tensor | _Number, b: Tensor | _Number) -> Tensor:
    """NumPy's element-wise minimum; as maximum() otherwise."""

class _NN(Protocol):
    """The submodule nn (reached by attribute: `import norva_core.nn` does not work)."""

    @property
    def functional(self) -> _Functional:
        """Functions on tensors: relu, sigmoid, tanh, softmax, log_softmax, cross_entropy,
        mse_loss, dropout, layer_norm."""

nn: Final[_NN]
"""Neural-network helpers: `nn.functional.relu`, `sigmoid`, `tanh`, `softmax`, `log_softmax`,
`cross_entropy`, `mse_loss`, `dropout` and `layer_norm`."""

def concatenate(
    tensors: Sequence[Tensor], axis: SupportsIndex = 0, *, dim: SupportsIndex | None = None
) -> Tensor:
    """The tensors (a list or tuple, one element type, bool included) joined along an existing
    axis into a new row-major tensor; shapes must agree except along `axis`. Recorded for
    differentiation: each input receives its slice of the gradient. Raises ValueError for shapes
    or element types that do not fit (the message names the tensor's position), IndexError for an
    axis out of range. `dim` is PyTorch's spelling of `axis` (not both)."""

def stack(
    tensors: Sequence[Tensor], axis: SupportsIndex = 0, *, dim: SupportsIndex | None = None
) -> Tensor:
    """The tensors (one shape, one element type) joined along a new axis `axis` of the result.
    Otherwise as concatenate()."""

def zeros(
    shape: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]],
    dtype: _DType = None,
    requires_grad: bool | np.bool_ = False,
) -> Tensor:
    """A new tensor of `shape` (as for reshape) filled with zeros; dtype as for the constructor
    (None: float32). With requires_grad a leaf that requires gradients."""

def ones(
    shape: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]],
    dtype: _DType = None,
    requires_grad: bool | np.bool_ = False,
) -> Tensor:
    """A new tensor of `shape` filled with ones (True). Otherwise as zeros()."""

def full(
    shape: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]],
    value: _Number,
    dtype: _DType = None,
    requires_grad: bool | np.bool_ = False,
) -> Tensor:
    """A new tensor of `shape` filled with `value`, rounded to float32 and then once to the element
    type (bool: non-zero is True). Otherwise as zeros()."""

def arange(
    start: _Number, stop: _Number | None = None, step: _Number = 1, dtype: _DType = None
) -> Tensor:
    """NumPy's arange: start, start + step, ... before stop (arange(n) counts from 0), a one-axis
    tensor of ceil((stop - start) / step) elements (none when that is negative). float32 values
    equal np.arange(..., dtype=np.float32); 16-bit ones are NumPy's float64 values rounded once.
    Raises ValueError for step 0 or a length that cannot be computed, TypeError for bool."""

def eye(n: SupportsIndex, m: SupportsIndex | None = None, k: SupportsIndex = 0, dtype: _DType = None) -> Tensor:
    """An n x m tensor (m: n when None) with ones on diagonal k and zeros elsewhere; NumPy's
    eye."""

__version__: Final[str]
"""The version of the installed norva package (the distribution's metadata version)."""
