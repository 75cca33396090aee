"""Hostile sizes: shapes whose element count overflows the machine word or whose data no address
space holds, and extremely deep graphs. Each case must end in an ordinary exception
(ValueError, RuntimeError, OverflowError, IndexError or MemoryError) and leave the interpreter
and the library working.

Sizes are chosen so that no machine can allocate them (at least 2^48 bytes, beyond a 47-bit
user address space): a case that regressed into really allocating would fail on every machine
instead of filling this one. Outside the sanitizer build each test also runs under an address-space
limit, so even a regression that allocates a little at a time stops at a MemoryError instead of
pushing the shared machine out of memory.
"""

import json
import os
import resource

import numpy as np
import pytest

import norva_core
from helpers import reshape_count_message, run_python
from norva_core import Tensor

relu = norva_core.nn.functional.relu
HUGE = 2**24  # two operands of this many elements broadcast to 2^48 elements


def _sanitized() -> bool:
    """True when AddressSanitizer's runtime is loaded (it reserves terabytes of address space, so
    an address-space limit cannot be used there)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


@pytest.fixture(autouse=True)
def bounded_address_space():
    """Caps the address space at what the process maps now plus 3 GiB for the test's duration."""
    Tensor.clear_graph()
    if not os.path.exists("/proc/self/statm") or _sanitized():
        yield
        Tensor.clear_graph()
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    limit = mapped + 3 * 2**30
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        Tensor.clear_graph()


def assert_still_working():
    """The interpreter and the library still compute and differentiate correctly."""
    x = Tensor([[1.0, -2.0], [3.0, 4.0]], requires_grad=True)
    y = relu(x * x - 2.0) @ x.transpose(0, 1)
    y.backward()
    xs = np.array([[1.0, -2.0], [3.0, 4.0]], np.float32)
    np.testing.assert_array_equal(y.to_numpy(), np.maximum(xs * xs - 2.0, 0) @ xs.T)
    assert x.grad().shape == (2, 2)
    Tensor.clear_graph()


def empty(shape, dtype=np.float32):
    """A tensor with no elements whose extents may be enormous (NumPy allows them as long as the
    product of the non-zero extents fits its own limit)."""
    return Tensor(np.empty(shape, dtype), dtype=np.dtype(dtype).name)


def big_pair(dtype):
    """Two small operands whose broadcast holds 2^48 elements (2^49 bytes and more)."""
    a = np.ones((HUGE, 1), np.float32)
    b = np.ones((1, HUGE), np.float32)
    if dtype == "bool":
        a, b = a.astype(bool), b.astype(bool)
    return Tensor(a, dtype=dtype), Tensor(b, dtype=dtype)


ELEMENTWISE = {
    "add": lambda a, b: a + b,
    "sub": lambda a, b: a - b,
    "mul": lambda a, b: a * b,
    "div": lambda a, b: a / b,
    "lt": lambda a, b: a < b,
    "eq": lambda a, b: a == b,
    "ne": lambda a, b: a != b,
}
LOGICAL = {"and": lambda a, b: a & b, "or": lambda a, b: a | b, "xor": lambda a, b: a ^ b}


# --- broadcasting ----------------------------------------------------------------------------


@pytest.mark.parametrize("op", list(ELEMENTWISE), ids=list(ELEMENTWISE))
@pytest.mark.parametrize("requires_grad", [False, True])
def test_broadcast_count_overflowing_the_word(op, requires_grad):
    # [0, 2^60, 1] against [1, 1, 16]: the common shape's non-zero extents multiply to 2^64.
    a = Tensor(np.empty((0, 2**60, 1), np.float32), requires_grad=requires_grad)
    b = Tensor(np.ones((1, 1, 16), np.float32))
    with pytest.raises(RuntimeError) as info:
        ELEMENTWISE[op](a, b)
    assert str(info.value) == "Broadcast failed for A: [0, 1152921504606846976, 1] -> [0, 1152921504606846976, 16]"
    assert_still_working()


@pytest.mark.parametrize("op", list(LOGICAL), ids=list(LOGICAL))
def test_logical_broadcast_count_overflowing_the_word(op):
    a = empty((0, 2**62, 1), np.bool_)
    b = Tensor(np.ones((1, 1, 4), bool), dtype="bool")
    with pytest.raises(RuntimeError) as info:
        LOGICAL[op](a, b)
    assert str(info.value) == "Broadcast failed for A: [0, 4611686018427387904, 1] -> [0, 4611686018427387904, 4]"
    assert_still_working()


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("op", list(ELEMENTWISE), ids=list(ELEMENTWISE))
def test_broadcast_result_beyond_memory(dtype, op):
    a, b = big_pair(dtype)
    with pytest.raises(MemoryError):
        ELEMENTWISE[op](a, b)
    assert_still_working()


@pytest.mark.parametrize("op", list(LOGICAL), ids=list(LOGICAL))
def test_logical_result_beyond_memory(op):
    a, b = big_pair("bool")
    with pytest.raises(MemoryError):
        LOGICAL[op](a, b)
    assert_still_working()


def test_recorded_broadcast_beyond_memory_keeps_the_tape_usable():
    a, b = big_pair("f32")
    x = Tensor(np.ones((HUGE, 1), np.float32), requires_grad=True)
    with pytest.raises(MemoryError):
        x * b
    with pytest.raises(MemoryError):
        1.0 / b + x
    # The failed operations left their nodes; a later graph in the same tape still works.
    w = Tensor([2.0], requires_grad=True)
    (w * w).backward()
    np.testing.assert_array_equal(w.grad(), [4.0])
    assert_still_working()


def test_empty_broadcast_with_enormous_extents_differentiates():
    """Zero elements over extents near the word size: every kernel and the gradient reduction
    must walk nothing, not 2^60 empty rows."""
    x = Tensor(np.empty((0, 2**60, 1), np.float32), requires_grad=True)
    b = Tensor(np.ones((1, 1, 2), np.float32), requires_grad=True)
    for y in (x + b, x - b, x * b, x / b, b / x, relu(x) * 3.0 + b, x @ b):
        assert y.shape == [0, 2**60, 2]
        assert y.zeros_like().shape == y.ones_like().shape == [0, 2**60, 2]
        y.backward()
        assert x.grad().shape == (0, 2**60, 1)
        np.testing.assert_array_equal(b.grad(), np.zeros((1, 1, 2), np.float32))
    assert_still_working()


# Row functions and losses of operands without elements whose other extents no memory holds: the
# row length or the row count alone must never size a buffer. 2^29 floats in each of several row
# buffers exceed the address-space bound; 2^62 exceeds any container's size limit.
EMPTY_ROWS = [(0, 2**29), (0, 2**62), (2**62, 0), (2**29, 0), (0, 2**40, 3), (3, 0, 2**62)]


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("shape", EMPTY_ROWS, ids=str)
@pytest.mark.parametrize("name", ["softmax", "log_softmax"])
def test_row_functions_of_enormous_empty_operands(name, shape, dtype):
    fn = getattr(norva_core.nn.functional, name)
    leaf = Tensor(np.empty(0, np.float32), dtype=dtype, requires_grad=True)
    x = leaf.reshape(list(shape))
    for axis in range(-len(shape), len(shape)):
        y = fn(x, axis=axis)
        assert y.shape == list(shape) and y.dtype == x.dtype
        y.sum().backward()
        assert leaf.grad().shape == (0,)
    assert_still_working()


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("shape", EMPTY_ROWS, ids=str)
def test_losses_of_enormous_empty_operands(shape, dtype):
    """A mean over no rows is NaN; rows without classes each lose nothing (a sum over no classes),
    so their mean is 0. Either way at once, forward and backward."""
    cross_entropy = norva_core.nn.functional.cross_entropy
    mse_loss = norva_core.nn.functional.mse_loss
    rows = int(np.prod(shape[:-1], dtype=object))
    expected = np.nan if rows == 0 else 0.0
    leaves = [Tensor(np.empty(0, np.float32), dtype=dtype, requires_grad=True) for _ in range(2)]
    x, p = (leaf.reshape(list(shape)) for leaf in leaves)
    loss = cross_entropy(x, p)
    assert loss.shape == [] and loss.dtype == x.dtype
    np.testing.assert_array_equal(loss.to_numpy().astype(np.float32), np.float32(expected))
    loss.backward()
    assert [leaf.grad().shape for leaf in leaves] == [(0,), (0,)]
    if rows == 0:
        # No rows: class indices of the rows' shape (empty) are accepted as well.
        loss = cross_entropy(x, np.zeros(shape[:-1], np.int64))
        assert np.isnan(loss.to_numpy().astype(np.float32))
        loss.backward()
    loss = mse_loss(x, p)
    assert np.isnan(loss.to_numpy().astype(np.float32))
    loss.backward()
    assert [leaf.grad().shape for leaf in leaves] == [(0,), (0,)]
    assert_still_working()


# --- construction ----------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16", "bool"])
def test_constructor_from_a_huge_broadcast_view(dtype):
    # A stride-0 NumPy view of 2^46 elements costs nothing until it is copied.
    view = np.broadcast_to(np.float32(1.0), (2**46,))
    with pytest.raises(MemoryError):
        Tensor(view, dtype=dtype)
    assert_still_working()


def test_constructor_with_enormous_empty_extents():
    t = empty((2**40, 0, 2**20))
    assert t.shape == [2**40, 0, 2**20] and t.strides == [0, 0, 0]
    assert t.to_numpy().shape == (2**40, 0, 2**20)
    assert (t * 2.0).transpose(0, 2).shape == [2**20, 0, 2**40]
    assert_still_working()


# --- reshape and transpose -------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, error",
    [
        ([2**62, 4], ValueError),  # 2^64 elements: wraps to 0 in a careless product
        ([2**32, 2**32], ValueError),
        ([2**63, 2], ValueError),
        ([0, 2**62, 4], ValueError),  # the non-zero extents alone overflow
        ([2**64], OverflowError),  # does not fit the size type
        ([-1], OverflowError),
        ([2**62, -4], OverflowError),
    ],
)
@pytest.mark.parametrize("source", ["empty", "one"])
def test_reshape_to_overflowing_shapes(shape, error, source):
    t = empty((0,)) if source == "empty" else Tensor([1.0], requires_grad=True)
    with pytest.raises(error):
        t.reshape(shape)
    assert_still_working()


@pytest.mark.parametrize(
    "shape",
    [[2**63, 0], [2**64 - 1, 0], [0, 2**63], [2**62, 0, 2], [1, 2**64 - 1, 0, 1]],
    ids=str,
)
def test_reshape_empty_to_extents_beyond_the_signed_word(shape):
    """The element count of a shape with a zero extent is 0 however large the other extents are:
    only a product of the non-zero extents that overflows the size type is refused."""
    t = empty((0,)).reshape(shape)
    assert t.shape == shape and t.strides == [0] * len(shape)
    assert (t * 2.0).shape == t.zeros_like().shape == shape
    assert (t + t).shape == shape
    # NumPy's dimensions are signed: an extent beyond them cannot be handed over.
    if max(shape) > 2**63 - 1:
        with pytest.raises(ValueError, match="extent exceeds NumPy's largest dimension"):
            t.to_numpy()
    x = Tensor(np.empty((0,), np.float32), requires_grad=True)
    x.reshape(shape).backward()
    assert x.grad().shape == (0,)
    assert_still_working()


@pytest.mark.parametrize("shape", [[2**63, 2, 0], [0, 2**32, 2**32], [2**64 - 1, 2, 0]], ids=str)
def test_reshape_empty_refuses_overflowing_non_zero_extents(shape):
    with pytest.raises(ValueError) as info:
        empty((0,)).reshape(shape)
    assert str(info.value) == reshape_count_message([0], 0, shape)
    assert_still_working()


def test_reshape_empty_to_the_largest_extent():
    # Zero elements, and the one non-zero extent is the largest signed word: allowed here, while
    # NumPy refuses the array (its byte count overflows), so converting back raises ValueError.
    t = empty((0,)).reshape([0, 2**63 - 1])
    assert t.shape == [0, 2**63 - 1]
    assert (t + 1.0).shape == (t * t).shape == t.zeros_like().shape == [0, 2**63 - 1]
    with pytest.raises(ValueError):
        t.to_numpy()
    with pytest.raises(RuntimeError) as info:
        t + Tensor(np.ones((2, 1, 1), np.float32))
    assert str(info.value) == "Broadcast failed for A: [0, 9223372036854775807] -> [2, 0, 9223372036854775807]"
    assert_still_working()


# Extents at and beyond the largest signed word, which only a tensor without elements can have.
BEYOND_WORD = [2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1]
BOUNDS = [None, 0, 1, 2, -1, -2, 2**62, 2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1, 2**64, 2**70,
          -(2**63) + 1, -(2**63), -(2**63) - 1, -(2**64) + 1, -(2**64), -(2**70)]
STEPS = [None, 1, 2, 3, -1, -2, 2**62 + 1, 2**63, -(2**63) - 1, 2**64, -(2**64), 2**70]


def slice_count(extent, key):
    """How many positions key selects from an axis of extent (Python's range slicing, exact)."""
    r = range(extent)[key]
    return max(0, -((r.start - r.stop) // r.step))


@pytest.mark.parametrize("extent", BEYOND_WORD)
def test_slices_of_extents_beyond_the_word_are_exact(extent):
    rows = empty((0,)).reshape([extent, 0])
    cols = empty((0,)).reshape([0, extent])
    rng = np.random.default_rng(extent % 1000)
    keys = [slice(None, -1), slice(None, None, -1), slice(1, None), slice(-1, None), slice(None, 2**63),
            slice(2**63, None, -1), slice(1, -1, 2)]
    keys += [slice(*(rng.choice(np.array(BOUNDS, object)) for _ in range(2)), rng.choice(np.array(STEPS, object)))
             for _ in range(150)]
    for key in keys:
        n = slice_count(extent, key)
        assert rows[key].shape == [n, 0], key
        assert cols[:, key].shape == [0, n], key
        assert rows[key, :].shape == [n, 0], key
        assert rows[key][key].shape == [slice_count(n, key), 0], key
    # Positions are exact as well: every integer Python can pass that lies in the axis.
    for i in (0, 1, -1, 2**63 - 1, -(2**63)):
        if -extent <= i < extent:
            assert rows[i].shape == [0] and cols[:, i].shape == [0]
        else:
            with pytest.raises(IndexError, match=f"out of bounds for axis 0 with size {extent}"):
                rows[i]
    assert_still_working()


@pytest.mark.parametrize("extent", BEYOND_WORD)
def test_len_of_extents_beyond_the_word(extent):
    t = empty((0,)).reshape([extent, 0])
    if extent <= 2**63 - 1:
        assert len(t) == t.__len__() == extent
        assert next(iter(t)).shape == [0]
        return
    message = rf"len\(\) of a tensor of shape \[{extent}, 0\]: its first extent exceeds the largest length"
    for call in (len, lambda t: t.__len__(), list, tuple):
        with pytest.raises(OverflowError, match=message):
            call(t)
    assert next(iter(t)).shape == [0]  # iteration itself needs no length
    assert_still_working()


def _to_numpy_calls():
    return {
        "to_numpy": lambda t: t.to_numpy(),
        "repr": repr,
        "str": str,
        "tolist": lambda t: t.tolist(),
        "asarray": np.asarray,
        "array": lambda t: np.array(t, copy=True),
        "__array__": lambda t: t.__array__(),
    }


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16", "bool"])
@pytest.mark.parametrize("shape", [[2**63, 0], [0, 2**64 - 1], [1, 0, 2**63], [0, 2**62], [2**61, 0, 4]], ids=str)
@pytest.mark.parametrize("call", list(_to_numpy_calls()))
def test_conversions_of_extents_numpy_cannot_hold(call, shape, dtype):
    t = empty((0,)).astype(dtype).reshape(shape)
    itemsize = {"f32": 4, "f16": 2, "bf16": 2, "bool": 1}[dtype]
    nbytes = itemsize * int(np.prod([e for e in shape if e], dtype=object))
    if max(shape) <= 2**63 - 1 and nbytes <= 2**63 - 1:
        _to_numpy_calls()[call](t)  # NumPy holds it (one-byte elements)
        return
    with pytest.raises(ValueError) as info:
        _to_numpy_calls()[call](t)
    shown = "[" + ", ".join(map(str, shape)) + "]"
    reason = ("an extent exceeds NumPy's largest dimension" if max(shape) > 2**63 - 1 else
              "its non-zero extents span more bytes than NumPy's largest array")
    assert str(info.value) == f"Cannot make a NumPy array of shape {shown}: {reason}"
    assert_still_working()


@pytest.mark.parametrize("shape", [[2**63, 0], [0, 2**64 - 1], [1, 0, 2**63 + 5]], ids=str)
@pytest.mark.parametrize("call", ["legacy", "versioned", "copy", "np.from_dlpack"])
def test_dlpack_export_of_extents_beyond_the_word(call, shape):
    t = empty((0,)).reshape(shape)
    calls = {"legacy": lambda: t.__dlpack__(), "versioned": lambda: t.__dlpack__(max_version=(1, 0)),
             "copy": lambda: t.__dlpack__(max_version=(1, 0), copy=True), "np.from_dlpack": lambda: np.from_dlpack(t)}
    shown = "[" + ", ".join(map(str, shape)) + "]"
    with pytest.raises(BufferError) as info:
        calls[call]()
    assert str(info.value) == (f"Cannot export a tensor of shape {shown} through DLPack: an extent exceeds "
                               "DLPack's largest dimension")
    # The largest extent DLPack holds is still handed over.
    assert type(empty((0,)).reshape([2**63 - 1, 0]).__dlpack__()).__name__ == "PyCapsule"
    assert_still_working()


@pytest.mark.parametrize("dims, error", [((2**63, 0), IndexError), ((0, 2**64 - 1), IndexError),
                                         ((2**64, 0), OverflowError), ((0, -(2**63)), OverflowError)])
def test_transpose_with_extreme_axes(dims, error):
    t = Tensor(np.ones((2, 3), np.float32), requires_grad=True)
    with pytest.raises(error):
        t.transpose(*dims)
    assert_still_working()


def test_hundred_thousand_axes():
    """Shapes are kept on the heap: 100,000 axes of extent 1 work in every operation; only NumPy
    refuses such an array."""
    x = Tensor([2.0], requires_grad=True)
    r = x.reshape([1] * 100_000)
    y = relu(r * r) @ r.transpose(0, 99_999) + r / 2.0
    assert y.ndim == 100_000
    y.backward()
    np.testing.assert_array_equal(x.grad(), [3 * 2.0**2 + 0.5])  # d(x^3 + x/2)/dx
    with pytest.raises(ValueError):
        y.to_numpy()
    assert_still_working()


@pytest.mark.parametrize("call", list(_to_numpy_calls()))
@pytest.mark.parametrize("ndim", [65, 100, 100_000])
def test_more_axes_than_numpy_holds(call, ndim):
    """Such a tensor computes; printing or converting it says what NumPy's limit is, in the
    library's words. 64 axes convert."""
    x = Tensor([2.0], requires_grad=True)
    t = x.reshape([1] * ndim) * 3.0
    with pytest.raises(ValueError) as info:
        _to_numpy_calls()[call](t)
    assert str(info.value) == (f"Cannot make a NumPy array of a tensor with {ndim} axes: NumPy arrays "
                               "have at most 64 dimensions")
    t.backward()
    np.testing.assert_array_equal(x.grad(), [3.0])
    np.testing.assert_array_equal(_to_numpy_calls()["asarray"](x.reshape([1] * 64)), np.full([1] * 64, 2.0))
    assert "Tensor(" in repr(x.reshape([1] * 64))
    assert_still_working()


# --- lengths a shape argument reports ----------------------------------------------------------

# A shape argument whose length is what a hostile object reports, converted in a fresh interpreter:
# a crash (a buffer sized by a wrapped-around byte count and written past) ends that interpreter
# instead of the test run, and the computation afterwards shows that the heap is intact.
UNTRUSTED_SHAPE = """
import sys
import numpy as np
from norva_core import Tensor


class Claims:
    \"\"\"A sequence whose __len__ reports `length` and that holds `items` ones.\"\"\"

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= self.items:
            raise IndexError(i)
        return 1


class Clears:
    \"\"\"An extent whose conversion empties the list it is in.\"\"\"

    def __init__(self, owner):
        self.owner = owner

    def __index__(self):
        self.owner.clear()
        return 2


shrinking = []
shrinking += [Clears(shrinking), 2, 3, 4]
t = Tensor(np.ones(4, np.float32), requires_grad=True)
try:
    t.reshape(eval(sys.argv[1]))
    print("accepted")
except BaseException as e:
    print(type(e).__name__, getattr(e, "__notes__", None))
x = Tensor(np.arange(6.0, dtype=np.float32), requires_grad=True)
y = (x.reshape([2, 3]) * 2.0).transpose(0, 1)
y.backward()
print(y.to_numpy().tolist(), x.grad().tolist())
"""


@pytest.mark.parametrize(
    "shape, outcome",
    [
        ("range(2**61)", "MemoryError"),  # no address space holds 2^61 extents: refused unread
        ("Claims(2**61, 64)", "MemoryError"),
        ("Claims(2**60, 64)", "MemoryError"),  # 2^63 bytes of extents
        ("Claims(2**60 - 1, 64)", "IndexError"),  # possible in principle: read until the items end
        ("Claims(2**40, 64)", "IndexError"),
        ("Claims(100, 64)", "IndexError"),
        ("Claims(2**64, 0)", "OverflowError"),  # a length beyond the index type
        ("Claims(-1, 0)", "ValueError"),
        ("shrinking", "IndexError"),  # a list emptied while it is read
        ("Claims(4, 4)", "ValueError"),  # four ones: the element-count error of the reshape itself
    ],
)
def test_untrusted_sequence_lengths(shape, outcome):
    out = run_python(UNTRUSTED_SHAPE, args=[shape], timeout=300).splitlines()
    notes = None if outcome == "ValueError" and shape == "Claims(4, 4)" else ["while processing 'shape'"]
    assert out[0] == f"{outcome} {notes}"
    assert out[1] == "[[0.0, 6.0], [2.0, 8.0], [4.0, 10.0]] [2.0, 2.0, 2.0, 2.0, 2.0, 2.0]"


def test_axis_list_shortened_while_it_is_read():
    """An axis whose __index__ empties the list it is in: the list is read no further than it
    reaches, and the item being converted stays alive through its conversion."""

    class Clears:
        def __init__(self, owner, axis):
            self.owner, self.axis = owner, axis

        def __index__(self):
            self.owner.clear()
            return self.axis

    t = Tensor(np.arange(6.0, dtype=np.float32).reshape(2, 3))
    axes = []
    axes += [Clears(axes, 1), 0, 1, 0]
    np.testing.assert_array_equal(t.sum(axis=axes).to_numpy(), [3.0, 12.0])
    assert axes == []
    assert_still_working()


# --- threads the interpreter ends at exit ------------------------------------------------------

# A daemon thread calls into the library in a loop, and each call enters a Python callback that
# sleeps (releasing the interpreter). The main thread returns; at exit, a garbage cycle's __del__
# sleeps during the final collection, after daemon threads may no longer run: the worker wakes up
# inside its callback and the interpreter ends it with a forced unwind through the library's
# frames. The process must exit normally.
DAEMON_AT_EXIT = """
import gc
import sys
import threading
import time

import numpy as np
from norva_core import Tensor

started = threading.Event()


def pause():
    started.set()
    time.sleep(0.5)


class Slow:
    \"\"\"Every conversion the library asks of it sleeps first.\"\"\"

    def __init__(self, value):
        self.value = value

    def __float__(self):
        pause()
        return float(self.value)

    def __index__(self):
        pause()
        return int(self.value)

    def __array__(self, dtype=None, copy=None):
        pause()
        return np.full(2, self.value, dtype=dtype)

    @property
    def __name__(self):
        pause()
        return "f32"


class Dropped:
    \"\"\"An extent whose release (by the library, which holds its only reference) sleeps.\"\"\"

    def __index__(self):
        return 2

    def __del__(self):
        pause()


class Fresh:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return Dropped()


t = Tensor([1.0, 2.0], requires_grad=True)
CALLS = {
    "mul": lambda: t * Slow(2.0),
    "rmul": lambda: Slow(2.0) * t,
    "lt": lambda: t < Slow(2.0),
    "req": lambda: t.__req__(Slow(2.0)),
    "array": lambda: Tensor(Slow(3.0), requires_grad=True),
    "reshape": lambda: t.reshape([Slow(2)]),
    "transpose": lambda: t.transpose(Slow(0), 0),
    "dtype": lambda: Tensor([1.0], dtype=Slow(0)),
    "release": lambda: t.reshape(Fresh()),
    "index": lambda: t[Slow(0)],
    "axis": lambda: t.sum(axis=Slow(0)),
    "astype": lambda: t.astype(Slow(0)),
    "seed": lambda: (Tensor([1.0, 2.0], requires_grad=True) * 1.0).backward(Slow(1.0)),
}
call = CALLS[sys.argv[1]]


def work():
    while True:
        call()


threading.Thread(target=work, daemon=True).start()
if not started.wait(60):
    sys.exit("the worker never reached a callback")


class Delay:
    def __init__(self):
        self.cycle = self

    def __del__(self, sleep=time.sleep):
        sleep(1.0)


gc.disable()
Delay()
print("exiting")
"""


@pytest.mark.parametrize("call", ["mul", "rmul", "lt", "req", "array", "reshape", "transpose", "dtype", "release",
                                  "index", "axis", "astype", "seed"])
def test_daemon_thread_ended_inside_a_callback_at_exit(call):
    # A thread ended mid-call leaves its references behind (the interpreter's own frames
    # included): leak checks of an instrumented run do not apply to such a process.
    env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} if "ASAN_OPTIONS" in os.environ else {}
    assert run_python(DAEMON_AT_EXIT, args=[call], env=env, timeout=300) == "exiting\n"


# --- construction while the interpreter shuts down ---------------------------------------------

LATE_CONSTRUCTION = """
import os

import numpy as np
import norva_core


def report(write, make):
    try:
        t = make()
        write(1, f"built {t.dtype} {t.to_numpy().tolist()}\\n".encode())
    except BaseException as e:  # noqa: BLE001 - reported
        write(1, f"{type(e).__name__}: {e}\\n".encode())


class Late:
    \"\"\"Released with the globals of __main__, after the import system is gone.\"\"\"

    def __del__(self, Tensor=norva_core.Tensor, report=report, write=os.write, np=np):
        report(write, lambda: Tensor([1.0, 2.0]))
        report(write, lambda: Tensor(np.ones(2), dtype=np.dtype("float16")))
        report(write, lambda: Tensor([0.5], dtype=np.float16, requires_grad=True) * 2.0)
        report(write, lambda: Tensor([True], dtype="bool"))
        report(write, lambda: Tensor([1.0], dtype="bf16"))


if os.environ.get("NORVA_LOAD_BF16"):
    norva_core.Tensor([1.0], dtype="bf16")
late = Late()
"""


@pytest.mark.parametrize("bf16_loaded", [False, True])
def test_construction_during_interpreter_shutdown(bf16_loaded):
    out = run_python(LATE_CONSTRUCTION, env={"NORVA_LOAD_BF16": "1" if bf16_loaded else ""}).splitlines()
    assert out[:4] == ["built f32 [1.0, 2.0]", "built f16 [1.0, 1.0]", "built f16 [1.0]", "built bool [True]"]
    if bf16_loaded:
        assert out[4] == "built bf16 [1.0]"
    else:
        # bfloat16's NumPy type comes from a package the import system can no longer load.
        assert out[4] == ("TypeError: bfloat16 needs a NumPy bfloat16 data type, which was not loaded before the "
                          "interpreter began to shut down and can no longer be imported")


# --- matrix multiplication -------------------------------------------------------------------


# bfloat16 is long: its products pack both operands (2^24 elements each) for the bfloat16 units
# before the result's size is refused, which takes seconds.
@pytest.mark.parametrize("dtype", ["f32", "f16", pytest.param("bf16", marks=pytest.mark.long)])
@pytest.mark.parametrize(
    "a_shape, b_shape",
    [((HUGE, 1, 1, 1), (1, HUGE, 1, 1)),  # batches broadcast to 2^48 products
     ((HUGE, 1), (1, HUGE))],  # one product of 2^48 elements
    ids=["batch", "matrix"],
)
def test_matmul_result_beyond_memory(dtype, a_shape, b_shape):
    a = Tensor(np.ones(a_shape, np.float32), dtype=dtype, requires_grad=True)
    b = Tensor(np.ones(b_shape, np.float32), dtype=dtype)
    with pytest.raises(MemoryError):
        a @ b
    assert_still_working()


def test_matmul_batch_count_overflowing_the_word():
    # Empty operands whose broadcast batches have 2^63 and more elements.
    a = empty((2**30, 2**30, 0))
    b = empty((0, 2**33))
    with pytest.raises((RuntimeError, MemoryError)):
        a @ b
    c = empty((0, 2**60, 1))
    with pytest.raises((RuntimeError, MemoryError)):
        c @ c.transpose(1, 2)  # [0, 2^60, 2^60]
    assert_still_working()


# --- deep graphs -----------------------------------------------------------------------------



def test_million_node_graph_of_every_node_kind():
    """A million nodes of every kind in one chain, on a thread with a 256 KiB stack: the backward
    pass, clear_graph and the destruction of a full tape at the thread's end must not recurse."""
    out = run_python(
        """
        import json
        import threading
        import numpy as np
        import norva_core
        from norva_core import Tensor

        relu = norva_core.nn.functional.relu
        STEPS = 100_000  # ten nodes per step
        result = {}

        def chain():
            x = Tensor(np.ones((2, 2), np.float32), requires_grad=True)
            eye = Tensor(np.eye(2, dtype=np.float32))
            y = x
            for _ in range(STEPS):
                y = relu(y @ eye).transpose(0, 1).reshape([4]).reshape([2, 2]) * 1.0
                y = (y / 1.0 - 0.0 + 0.0) - x + x
            y.backward()
            result["chain"] = x.grad().tolist()
            Tensor.clear_graph()
            # Leave a full tape behind for the thread's end to destroy.
            y = x = Tensor(np.ones((2, 2), np.float32), requires_grad=True)
            for _ in range(STEPS * 5):
                y = y * 1.0 + 0.0
            y.backward()
            result["again"] = x.grad().tolist()

        threading.stack_size(256 * 1024)
        t = threading.Thread(target=chain)
        t.start()
        t.join()
        print(json.dumps(result))
        """
    )
    # Every step's `- x + x` cancels; the chain itself is the identity on a tensor of ones.
    assert json.loads(out) == {"chain": [[1.0, 1.0], [1.0, 1.0]], "again": [[1.0, 1.0], [1.0, 1.0]]}


def test_wide_fan_in_graph():
    """A million-node graph in which one leaf feeds every node: its gradient slot receives a
    million contributions within one pass."""
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = x * 0.0
    for _ in range(500_000):
        y = y + x * 1.0
    y.backward()
    np.testing.assert_array_equal(x.grad(), [500_000.0, 500_000.0])
    Tensor.clear_graph()
    assert_still_working()


# --- callbacks into the library while it converts arguments ----------------------------------


class ClearingIndex:
    """An extent whose conversion empties the tape."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        Tensor.clear_graph()
        return self.value


class RecordingNumber:
    """A number whose conversion records and differentiates a graph of its own."""

    def __float__(self):
        w = Tensor([3.0], requires_grad=True)
        (w * w).backward()
        return float(w.grad()[0])  # 6.0


class FailingNumber:
    def __float__(self):
        raise KeyError("no number here")


def test_conversion_that_clears_the_graph():
    x = Tensor([[1.0, 2.0]], requires_grad=True)
    # The extents are converted before the operation records: by then x's graph is gone.
    with pytest.raises(RuntimeError, match="graph is gone"):
        x.reshape([ClearingIndex(2), 1])
    y = Tensor([[1.0, 2.0]], requires_grad=True)
    z = y.reshape([2, 1]) * 2.0
    z.backward()
    np.testing.assert_array_equal(y.grad(), [[2.0, 2.0]])
    assert_still_working()


def test_conversion_that_records_its_own_graph():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = x * RecordingNumber()
    np.testing.assert_array_equal(y.to_numpy(), [6.0, 12.0])
    y.backward()
    np.testing.assert_array_equal(x.grad(), [6.0, 6.0])
    np.testing.assert_array_equal(x.__rgt__(RecordingNumber()).to_numpy(), [True, True])
    assert_still_working()


def test_conversion_that_raises():
    x = Tensor([1.0], requires_grad=True)
    # Only a TypeError ("not a number") makes an operator decline; anything else the conversion
    # raises is passed on, by the operators and the explicit methods alike.
    with pytest.raises(KeyError):
        x + FailingNumber()
    with pytest.raises(KeyError):
        x.__req__(FailingNumber())
    assert_still_working()


def test_array_conversion_that_uses_the_library():
    class Source:
        def __array__(self, dtype=None, copy=None):
            inner = Tensor([1.0, -1.0], requires_grad=True)
            relu(inner).backward()
            return np.asarray(inner.grad(), dtype=dtype)

    x = Tensor(Source(), requires_grad=True)
    np.testing.assert_array_equal(x.to_numpy(), [1.0, 0.0])
    (x * x).backward()
    np.testing.assert_array_equal(x.grad(), [2.0, 0.0])
    assert_still_working()
