"""Shared test oracles: NumPy / ml_dtypes references for norva results, builders for tensors with
chosen memory layouts, and hypothesis strategies for shapes and element data.

Typical use::

    from helpers import assert_tensor_equal, widened, layout_tensor, NP_DTYPE

    a = layout_tensor(x, "f16", perm=(1, 0))      # a tensor of x's values stored column-major
    v = layout_tensor(x, "f16", view="reversed")  # a view walking a larger storage backwards
    assert_tensor_equal(a + b, widened(np.add, x, y, "f16"))
"""

from __future__ import annotations

import itertools
import operator
import os
import re
import subprocess
import sys
import textwrap
import threading

import ml_dtypes
import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from norva_core import Tensor

# Element type names as the dtype property reports them, and their NumPy dtypes.
BF16 = np.dtype(ml_dtypes.bfloat16)
NP_DTYPE = {
    "f32": np.dtype(np.float32),
    "f16": np.dtype(np.float16),
    "bf16": BF16,
    "bool": np.dtype(np.bool_),
}
FLOAT_DTYPES = ("f32", "f16", "bf16")
ALL_DTYPES = FLOAT_DTYPES + ("bool",)
# The names element-type mismatch messages use.
MESSAGE_NAME = {"f32": "F32", "f16": "F16", "bf16": "BF16", "bool": "Bool"}
_UINT = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}


def dtype_name(np_dtype) -> str:
    """The norva element type name of a NumPy dtype."""
    np_dtype = np.dtype(np_dtype)
    for name, d in NP_DTYPE.items():
        if d == np_dtype:
            return name
    raise KeyError(f"no norva element type for {np_dtype}")


def bits(a: np.ndarray) -> np.ndarray:
    """The encodings of the elements of a float array, as unsigned integers."""
    a = np.array(a, order="C")  # keeps 0-d arrays 0-d
    return a.view(_UINT[a.dtype.itemsize])


def assert_values_equal(got: np.ndarray, expected: np.ndarray) -> None:
    """Element-wise identity: equal encodings (so -0 differs from +0), except that any two NaNs
    match. Both arrays must have the same dtype and shape."""
    assert got.dtype == expected.dtype, (got.dtype, expected.dtype)
    assert got.shape == expected.shape, (got.shape, expected.shape)
    if got.dtype == np.bool_:
        bad = got != expected
    else:
        both_nan = np.isnan(got.astype(np.float32)) & np.isnan(expected.astype(np.float32))
        bad = (bits(got) != bits(expected)) & ~both_nan
    if bad.any():
        idx = tuple(int(i) for i in np.argwhere(bad)[0])
        raise AssertionError(
            f"{int(bad.sum())} of {bad.size} elements differ; first at {idx}: "
            f"got {got[idx]!r} expected {expected[idx]!r}\ngot={got!r}\nexpected={expected!r}"
        )


def assert_tensor_equal(result, expected, dtype: str | None = None) -> None:
    """Checks a norva result against a NumPy reference: it is a Tensor with the reference's shape
    and element type (`dtype`, or the reference's own dtype) and holds the same values."""
    assert type(result) is Tensor, type(result)
    expected = np.asarray(expected)
    name = dtype or dtype_name(expected.dtype)
    expected = expected.astype(NP_DTYPE[name])
    assert result.dtype == name, (result.dtype, name)
    assert result.shape == list(expected.shape), (result.shape, expected.shape)
    assert result.ndim == expected.ndim
    got = result.to_numpy()
    assert_values_equal(got, expected)


def _ordinal(a: np.ndarray) -> np.ndarray:
    """Positions of float32 values on the line of all float32 values (both zeros at 0)."""
    u = np.asarray(a, np.float32).view(np.uint32).astype(np.int64)
    return np.where(u >= 2**31, -(u - 2**31), u)


def assert_within_ulp(got, want64, ulps: int = 1) -> None:
    """float32 results against a float64 reference: each within `ulps` of the reference rounded to
    float32 (the correctly rounded result), NaN exactly where the reference is NaN, and zeros and
    infinities with the reference's sign."""
    got = np.asarray(got)
    assert got.dtype == np.float32, got.dtype
    want64 = np.broadcast_to(np.asarray(want64, np.float64), got.shape)
    with np.errstate(over="ignore"):
        cr = want64.astype(np.float32)
    nan = np.isnan(cr)
    np.testing.assert_array_equal(np.isnan(got), nan)
    g, c = got[~nan], cr[~nan]
    zero = (c == 0) & (g == 0)
    np.testing.assert_array_equal(np.signbit(g[zero]), np.signbit(c[zero]))
    far = np.abs(_ordinal(g) - _ordinal(c)) > ulps
    if far.any():
        i = int(np.argmax(far))
        raise AssertionError(f"{int(far.sum())} of {far.size} results more than {ulps} ulp from the "
                             f"rounded reference; e.g. got {g[i]!r}, want {c[i]!r} ({want64[~nan][i]!r})")


# ---- reference arithmetic ----

def widened(op, x, y, dtype: str) -> np.ndarray:
    """op on two arrays of one float element type the way 16-bit arithmetic is defined: both
    operands widened to binary32, one binary32 operation, one rounding back to the element type.
    For f32 this is plain binary32 arithmetic."""
    with np.errstate(all="ignore"):
        r = op(np.asarray(x).astype(np.float32), np.asarray(y).astype(np.float32))
        if r.dtype == np.bool_:
            return r
        return r.astype(NP_DTYPE[dtype])


# ---- element-type conversions ----

def _widen_bits(x: np.ndarray) -> np.ndarray:
    """binary32 encodings of a 16-bit float array by the conversion rules: exact for every value;
    a NaN keeps its sign, gets the quiet bit and keeps its payload bits (moved to the top)."""
    u = bits(x).astype(np.uint32)
    if x.dtype == np.float16:
        out = x.astype(np.float32).view(np.uint32)
        nan = ((u & 0x7C00) == 0x7C00) & ((u & 0x3FF) != 0)
        rule = ((u & 0x8000) << 16) | 0x7F800000 | ((u & 0x3FF) << 13) | 0x00400000
    else:
        out = x.astype(np.float32).view(np.uint32)
        nan = (u & 0x7FFF) > 0x7F80
        rule = (u | 0x40) << 16
    return np.where(nan, rule, out).astype(np.uint32)


def _narrow_bits(u: np.ndarray, to: str) -> np.ndarray:
    """16-bit encodings of binary32 encodings `u`: NumPy's / ml_dtypes' rounding (to nearest,
    ties to even) for every value but NaN; a NaN keeps its sign and the payload bits that fit and
    gets the quiet bit (0x200 for float16, 0x40 for bfloat16)."""
    u = np.asarray(u, np.uint32)
    with np.errstate(all="ignore"):
        out = u.view(np.float32).astype(NP_DTYPE[to]).view(np.uint16)
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    if to == "f16":
        rule = ((u >> 16) & 0x8000) | 0x7E00 | ((u >> 13) & 0x3FF)
    else:
        rule = (u >> 16) | 0x40
    return np.where(nan, rule.astype(np.uint16), out)


def cast_reference(x, to: str) -> np.ndarray:
    """x (an array of a norva element type) converted the way `astype` converts it.

    Values other than NaN are NumPy's / ml_dtypes' `astype` results, bit for bit: one rounding to
    nearest (ties to even) between float types, x != 0 to bool (NaN is true, -0 false), 0 and 1
    from bool. NaNs between float types follow the engine's conversion rules (NumPy keeps payloads
    its own way): a 16-bit NaN widens with its payload moved to the top and the quiet bit set, and
    a NaN narrowed to 16 bits keeps its sign and top payload bits and gets the quiet bit; a cast
    between the two 16-bit types is the widening followed by the narrowing."""
    x = np.asarray(x)
    src = dtype_name(x.dtype)
    if src == to or "bool" in (src, to):
        with np.errstate(invalid="ignore"):  # NaN to bool
            return x.astype(NP_DTYPE[to])
    wide = bits(x) if src == "f32" else _widen_bits(x)
    if to == "f32":
        return wide.view(np.float32).reshape(x.shape)
    return _narrow_bits(wide, to).view(NP_DTYPE[to]).reshape(x.shape)


def f32(number) -> np.float32:
    """A Python number as the binding hands it to the core: float conversion, then binary32."""
    with np.errstate(over="ignore"):
        return np.float32(float(number))


def scalar_in(number, dtype: str):
    """A Python number after both roundings: to binary32, then to the element type."""
    with np.errstate(over="ignore"):
        return np.asarray(f32(number)).astype(NP_DTYPE[dtype])


def scalar_widened(op, x, number, dtype: str) -> np.ndarray:
    """Reference for `tensor (op) number`: the number rounded to the element type first."""
    x = np.asarray(x)
    return widened(op, x, np.broadcast_to(scalar_in(number, dtype), x.shape), dtype)


# Whole messages whose wording the README documents.
STALE_MESSAGE = (
    "This tensor's graph is gone: it was recorded before Tensor.clear_graph() or on another thread's "
    "tape, so it cannot be differentiated or take part in recorded operations here.")
# The argument of pytest.raises(..., match=) that accepts exactly that message.
STALE = "^" + re.escape(STALE_MESSAGE) + "$"


def shape_text(shape) -> str:
    """A shape as messages write it: [2, 3], and [] for no axes."""
    return "[" + ", ".join(str(int(e)) for e in shape) + "]"


def reshape_count_message(shape, count, target) -> str:
    """The element-count error of reshape."""
    return (f"Error while reshape: cannot reshape array of shape {shape_text(shape)} ({count} elements) "
            f"into shape {shape_text(target)}: incompatible shapes")


def broadcast_message(a, b) -> str:
    return f"Shape mismatch: cannot broadcast {shape_text(a)} and {shape_text(b)}"


ARITH_OPS = {"add": operator.add, "sub": operator.sub, "mul": operator.mul, "div": operator.truediv}
CMP_OPS = {
    "eq": operator.eq,
    "ne": operator.ne,
    "lt": operator.lt,
    "le": operator.le,
    "gt": operator.gt,
    "ge": operator.ge,
}
CMP_SYMBOL = {"eq": "==", "ne": "!=", "lt": "<", "le": "<=", "gt": ">", "ge": ">="}


# ---- layouts ----

def row_major_strides(shape) -> list[int]:
    """Row-major strides in elements; all zero when an extent is 0."""
    if 0 in shape:
        return [0] * len(shape)
    out, acc = [], 1
    for e in reversed(shape):
        out.append(acc)
        acc *= e
    return out[::-1]


def col_major_strides(shape) -> list[int]:
    if 0 in shape:
        return [0] * len(shape)
    out, acc = [], 1
    for e in shape:
        out.append(acc)
        acc *= e
    return out


# Kinds of basic-index views that layout_tensor can make (None: an owned storage). Each view
# holds the values inside a larger storage full of other elements (NaN, or true for booleans):
# "sliced" a block at an offset (step 1), "stepped" every second element of every axis,
# "reversed" every axis walked backwards, "mixed" steps 2, -1, -2, 1, ... by axis.
VIEWS = (None, "sliced", "stepped", "reversed", "mixed")
_VIEW_STEPS = {"sliced": [1], "stepped": [2], "reversed": [-1], "mixed": [2, -1, -2, 1]}


def _view_slices(shape, view):
    """The slices that cut `shape` out of a larger array, and that array's shape."""
    steps = _VIEW_STEPS[view]
    slices, big = [], []
    for i, e in enumerate(shape):
        k = steps[i % len(steps)]
        big.append(abs(k) * e + 2)
        if e == 0:
            slices.append(slice(1, 1, k))
        elif k > 0:
            slices.append(slice(1, 1 + k * e, k))
        else:
            start = 1 + abs(k) * (e - 1)
            stop = start + k * e
            slices.append(slice(start, stop if stop >= 0 else None, k))
    return tuple(slices), tuple(big)


def layout_tensor(values, dtype: str, perm=None, requires_grad: bool = False, view=None) -> Tensor:
    """A tensor holding `values` whose storage lays the axes out in memory in the order `perm`
    (outermost first; None: row-major). It is built from a row-major storage of the permuted
    array and a sequence of transposes that bring the axes back to their logical positions, so
    its strides are the row-major strides of the permuted shape, permuted back.

    With `view` (one of VIEWS), the tensor is instead a basic-index view of a larger tensor laid
    out that way, holding `values` at the positions the view walks (with requires_grad, the
    larger tensor is the leaf and the view a recorded result)."""
    values = np.asarray(values)
    if view is not None:
        slices, big_shape = _view_slices(values.shape, view)
        fill = True if dtype == "bool" else np.nan
        big = np.full(big_shape, fill, dtype=NP_DTYPE[dtype])
        big[slices] = values
        return layout_tensor(big, dtype, perm, requires_grad)[slices]
    n = values.ndim
    perm = tuple(range(n)) if perm is None else tuple(perm)
    t = Tensor(np.array(values.transpose(perm), order="C"), dtype=dtype, requires_grad=requires_grad)
    current = list(perm)  # current[i]: the logical axis held at position i
    for i in range(n):
        j = current.index(i)
        if j != i:
            t = t.transpose(i, j)
            current[i], current[j] = current[j], current[i]
    return t


def is_dense_block(shape, strides) -> bool:
    """Whether the elements fill one gap-free block from the element at index 0 of every axis (no
    negative step; any extent 0 counts)."""
    if 0 in shape:
        return True
    axes = sorted((s, e) for s, e in zip(strides, shape) if e > 1)
    acc = 1
    for s, e in axes:
        if s != acc:
            return False
        acc *= e
    return True


def one_operand_strides(t: Tensor) -> list[int]:
    """The strides of the fresh result of an element-wise operation of one tensor (with a number,
    relu, logical not): a dense operand's own (all zero without elements); otherwise dense strides
    in the operand's axis order
    (row-major for an operand whose axes run in row-major order, column-major for column-major
    order)."""
    shape, strides = t.shape, t.strides
    if 0 in shape:
        return [0] * len(shape)
    if is_dense_block(shape, strides):
        return list(strides)
    order = sorted((i for i, e in enumerate(shape) if e > 1), key=lambda i: -abs(strides[i]))
    if order == sorted(order):
        return row_major_strides(shape)
    if order == sorted(order, reverse=True):
        return col_major_strides(shape)
    out, acc = [0] * len(shape), 1
    for i in reversed(order):
        out[i] = acc
        acc *= shape[i]
    nxt = 1
    for i in reversed(range(len(shape))):
        if shape[i] == 1:
            out[i] = nxt
        else:
            nxt = out[i] * shape[i]
    return out


def broadcast_view_strides(shape, strides, target) -> list[int]:
    """An operand's strides viewed at the common shape: 0 on broadcast and missing axes."""
    lead = len(target) - len(shape)
    out = [0] * len(target)
    for i, (e, s) in enumerate(zip(shape, strides)):
        out[lead + i] = s if e == target[lead + i] else 0
    return out


def _contiguous(shape, strides, axes) -> bool:
    if 0 in shape:
        return True
    acc = 1
    for i in axes:
        if shape[i] == 1:
            continue
        if strides[i] != acc:
            return False
        acc *= shape[i]
    return True


def _classify(shape, strides):
    n = len(shape)
    big = sum(e > 1 for e in shape)
    row = _contiguous(shape, strides, reversed(range(n)))
    if row and big <= 1:
        return True, True, 0
    if row:
        return True, False, 2
    if n >= 2 and _contiguous(shape, strides, range(n)):
        return False, True, -2
    if n >= 2 and shape[0] > 1 and strides[0] == 1:
        return False, False, -1
    if n >= 2 and shape[-1] > 1 and strides[-1] == 1:
        return False, False, 1
    return False, False, 0


def two_operand_strides(a: Tensor, b: Tensor) -> list[int]:
    """The strides the layout rule gives the fresh result of an element-wise operation of a and b:
    row-major when both views are row-major, column-major when both are column-major, otherwise
    column-major exactly when the operands' tendencies sum to a negative number."""
    target = list(np.broadcast_shapes(tuple(a.shape), tuple(b.shape)))
    ra, ca, ta = _classify(target, broadcast_view_strides(a.shape, a.strides, target))
    rb, cb, tb = _classify(target, broadcast_view_strides(b.shape, b.strides, target))
    if ra and rb:
        row = True
    elif ca and cb:
        row = False
    else:
        row = ta + tb >= 0
    return row_major_strides(target) if row else col_major_strides(target)


# ---- hypothesis strategies ----

def element_arrays(dtype: str, shape) -> st.SearchStrategy:
    """Arrays of `shape` and the element type's NumPy dtype covering the whole value range: every
    16-bit encoding (subnormals, infinities, NaNs with payloads) is reachable, binary32 draws any
    float including specials, booleans both values."""
    if dtype == "bool":
        return hnp.arrays(np.bool_, shape)
    if dtype == "f32":
        return hnp.arrays(np.float32, shape, elements=st.floats(width=32))
    encodings = st.one_of(
        st.integers(0, 0xFFFF),
        # small values near 1, where the widen-operate-round sequence is easiest to get wrong
        st.sampled_from([0x3C00, 0x3C01, 0x3BFF, 0x3F80, 0x3F81, 0x3F7F, 0x0000, 0x8000, 0x0001, 0x8001]),
    )
    return hnp.arrays(np.uint16, shape, elements=encodings).map(lambda a: a.view(NP_DTYPE[dtype]))


def permutations_of(ndim: int) -> st.SearchStrategy:
    return st.permutations(range(ndim)).map(tuple)


@st.composite
def operand_pairs(draw, dtypes=FLOAT_DTYPES, max_dims=4, max_side=4):
    """(dtype, x, perm_x, y, perm_y): two arrays of one element type with mutually broadcastable
    shapes (0-d and zero extents included) and a memory order for each."""
    dtype = draw(st.sampled_from(dtypes))
    shapes = draw(
        hnp.mutually_broadcastable_shapes(num_shapes=2, min_dims=0, max_dims=max_dims, min_side=0, max_side=max_side)
    )
    sx, sy = shapes.input_shapes
    x = draw(element_arrays(dtype, sx))
    y = draw(element_arrays(dtype, sy))
    return dtype, x, draw(permutations_of(len(sx))), y, draw(permutations_of(len(sy)))


@st.composite
def single_operands(draw, dtypes=FLOAT_DTYPES, max_dims=4, max_side=4):
    """(dtype, x, perm): one array with a memory order."""
    dtype = draw(st.sampled_from(dtypes))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=max_dims, min_side=0, max_side=max_side))
    x = draw(element_arrays(dtype, shape))
    return dtype, x, draw(permutations_of(len(shape)))


def all_permutations(ndim: int):
    return list(itertools.permutations(range(ndim)))


# ---- running code elsewhere ----


def run_in_thread(fn, stack_size=None):
    """Runs fn in a new thread (with a fresh tape) and returns its result, re-raising what it
    raised in the calling thread."""
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the calling thread
            box["error"] = e

    old = threading.stack_size(stack_size) if stack_size else None
    try:
        t = threading.Thread(target=body)
        t.start()
    finally:
        if stack_size:
            threading.stack_size(old)
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def run_in_threads(fn, count):
    """Runs fn(0), ..., fn(count - 1) on count new threads that start together (each with a fresh
    tape) and returns their results in order, re-raising the first error in the calling thread.
    Without a global interpreter lock the calls run at the same time."""
    results, errors = [None] * count, [None] * count
    barrier = threading.Barrier(count)

    def body(k):
        try:
            barrier.wait()
            results[k] = fn(k)
        except BaseException as e:  # noqa: BLE001 - handed back to the calling thread
            errors[k] = e

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e in errors:
        if e is not None:
            raise e
    return results


def run_python(code, timeout=900, args=(), env=None):
    """Runs code in a fresh interpreter with this one's module path (so that a crash is a test
    failure, not the end of the run) and returns its standard output. `args` become sys.argv[1:];
    `env` adds to or, with None values, removes from the environment."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    env = {k: v for k, v in env.items() if v is not None}
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, env=env, timeout=timeout)
    assert proc.returncode == 0, (
        f"exit status {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc.stdout


# ---- indices ----

_STEPS = st.one_of(st.none(), st.sampled_from([1, 2, 3, -1, -2, -3, 7, -7]))


@st.composite
def index_keys(draw, shape, arrays=True):
    """A valid NumPy-style index for an array of `shape`: integers (negative too), slices with any
    bounds (out-of-range ones clamp) and steps, None, at most one ellipsis and, with `arrays`, at
    most one integer array (a list, a tuple or a NumPy array of one or two axes, repeats and
    negative positions included). Returns the key as it would be written between brackets: a
    tuple, or a single entry."""
    n = len(shape)
    count = draw(st.integers(0, n), label="indexed axes")
    ellipsis = draw(st.booleans(), label="ellipsis")
    # With an ellipsis, the explicit entries index a prefix and a suffix of the axes.
    split = draw(st.integers(0, count), label="before the ellipsis") if ellipsis else count
    axes = list(range(split)) + list(range(n - (count - split), n))
    items, array_used = [], False
    for k, ax in enumerate(axes):
        if ellipsis and k == split:
            items.append(Ellipsis)
        e = shape[ax]
        kinds = ["slice", "slice", "int"] if e > 0 else ["slice"]
        if arrays and not array_used:
            kinds.append("array")
        kind = draw(st.sampled_from(kinds), label="kind")
        if draw(st.integers(0, 4), label="new axis") == 0:
            items.append(None)
        if kind == "int":
            v = draw(st.integers(-e, e - 1), label="position")
            items.append(draw(st.sampled_from([v, np.int64(v), np.intp(v), np.array(v)]), label="integer form"))
        elif kind == "slice":
            bound = st.one_of(st.none(), st.integers(-e - 2, e + 2))
            items.append(slice(draw(bound, label="start"), draw(bound, label="stop"), draw(_STEPS, label="step")))
        else:
            array_used = True
            lo, hi = (-e, e - 1) if e > 0 else (0, -1)
            size = draw(st.integers(0, 4) if e > 0 else st.just(0), label="positions")
            pos = [draw(st.integers(lo, hi)) for _ in range(size)]
            form = draw(st.sampled_from(["list", "array", "matrix", "int32"]), label="array form")
            if form == "list":
                items.append(pos)
            elif form == "matrix" and size % 2 == 0 and size:
                items.append(np.array(pos, np.intp).reshape(2, size // 2))
            elif form == "int32":
                items.append(np.array(pos, np.int32))
            else:
                items.append(np.array(pos, np.intp))
    if ellipsis and split == count:
        items.append(Ellipsis)
    if draw(st.integers(0, 5), label="trailing new axis") == 0:
        items.append(None)
    if len(items) == 1 and not isinstance(items[0], (list, tuple)) and draw(st.booleans(), label="bare"):
        return items[0]
    return tuple(items)


# ---- gradients ----


def numeric_gradient(f, x, cot=None, h=1e-6):
    """d sum(f(x) * cot) / dx by central differences in float64; f maps a float64 array to a float64
    array (or number) and cot defaults to ones."""
    x = np.asarray(x, np.float64)
    base = np.asarray(f(x))
    cot = np.ones(base.shape) if cot is None else np.asarray(cot, np.float64)
    grad = np.zeros(x.shape)
    for idx in np.ndindex(*x.shape):
        step = h * max(1.0, abs(float(x[idx])))
        hi, lo = x.copy(), x.copy()
        hi[idx] += step
        lo[idx] -= step
        grad[idx] = (np.sum(np.asarray(f(hi)) * cot) - np.sum(np.asarray(f(lo)) * cot)) / (2 * step)
    return grad


def products_on_threads(pairs, dtype="f32", rounds=20):
    """Runs `rounds` products of each pair of arrays on a thread of its own, all at once, and
    returns each thread's results as NumPy arrays."""
    results = [[] for _ in pairs]

    def work(i):
        a, b = Tensor(pairs[i][0], dtype=dtype), Tensor(pairs[i][1], dtype=dtype)
        for _ in range(rounds):
            results[i].append((a @ b).to_numpy())

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pairs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
