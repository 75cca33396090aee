"""NumPy's array protocol: np.asarray(t) is a read-only view of the tensor's own elements (no
copy), the NumPy 2 meaning of __array__'s `copy`, everything that takes an array-like, and the
NumPy functions that forward to a method of the same name."""

import gc
import sys

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import (
    ALL_DTYPES,
    FLOAT_DTYPES,
    NP_DTYPE,
    VIEWS,
    assert_tensor_equal,
    assert_values_equal,
    layout_tensor,
    single_operands,
)
from norva_core import Tensor


def numpy_strides(t: Tensor) -> tuple:
    return tuple(s * NP_DTYPE[t.dtype].itemsize for s in t.strides)


@given(single_operands(dtypes=ALL_DTYPES, max_dims=4, max_side=4), st.sampled_from(VIEWS))
def test_asarray_is_a_read_only_view_of_the_elements(operand, view):
    dtype, x, perm = operand
    t = layout_tensor(x, dtype, perm, view=view)
    a = np.asarray(t)
    assert type(a) is np.ndarray and a.dtype == NP_DTYPE[dtype]
    assert_values_equal(a, x)
    assert a.strides == numpy_strides(t)  # the tensor's own layout, not a row-major copy
    assert not a.flags.writeable and not a.flags.owndata
    b = np.asarray(t)
    assert a is not b
    if x.size:
        assert np.shares_memory(a, b)  # both show the one storage
        assert not np.shares_memory(a, t.to_numpy())  # to_numpy() still copies


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_view_cannot_be_written_or_made_writable(dtype):
    t = Tensor([[1.0, 0.0]], dtype=dtype)
    a = np.asarray(t)
    with pytest.raises(ValueError, match="read-only"):
        a[0, 0] = 5
    with pytest.raises(ValueError, match="WRITEABLE"):
        a.flags.writeable = True
    with pytest.raises(ValueError, match="read-only"):
        np.add(a, 1, out=a)
    assert t.tolist() == np.asarray(Tensor([[1.0, 0.0]], dtype=dtype)).tolist()


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_view_keeps_the_elements_alive(dtype):
    x = np.arange(1000, dtype=np.float32).reshape(10, 100).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype, requires_grad=dtype != "bool").transpose(0, 1)
    a = np.asarray(t)
    view_of_view = a[3:, ::-2]
    del t
    Tensor.clear_graph()
    gc.collect()
    junk = [Tensor(np.zeros(1000, np.float32)) for _ in range(20)]  # reuse freed memory, if any
    assert_values_equal(a, x.T)
    assert_values_equal(view_of_view, x.T[3:, ::-2])
    del junk


def test_small_and_empty_tensors_have_views_too():
    # One element lives inside the storage object itself; no element has no buffer to speak of.
    for t, x in [(Tensor(2.5), np.float32(2.5)), (Tensor(np.zeros((0, 3))), np.zeros((0, 3), np.float32)),
                 (Tensor([True], dtype="bool"), np.array([True]))]:
        a = np.asarray(t)
        assert_values_equal(a, np.asarray(x))
        assert a.shape == tuple(t.shape)


# Basic-index views (once tensors have them) share their owner's elements with any steps.
VIEW_KEYS = [
    (slice(None, None, 2), slice(None, None, -1)),
    (1, slice(1, None, 2)),
    (Ellipsis, slice(None, None, -2)),
    (slice(2, 0, -1), 0),
    (slice(1, 2), slice(2, 3), slice(0, 1)),
]
needs_views = pytest.mark.skipif(not hasattr(Tensor, "__getitem__"), reason="tensors have no views yet")


@needs_views
@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("key", VIEW_KEYS, ids=repr)
def test_views_of_views_show_the_owners_elements(dtype, key):
    x = (np.arange(60, dtype=np.float32).reshape(3, 4, 5) - 30).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    v = t[key]
    a = np.asarray(v)
    assert_values_equal(a, x[key])
    assert a.strides == x[key].strides  # the view's own steps, negative ones included
    assert np.shares_memory(a, np.asarray(t)) and not a.flags.writeable
    del t, v
    gc.collect()
    assert_values_equal(a, x[key])


# ---- __array__(dtype=None, copy=None) ----


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("to", ["float32", "float16", "bfloat16", "float64", "int16", "bool"])
@pytest.mark.parametrize("copy", [None, True, False])
def test_dtype_and_copy_follow_numpy_2(dtype, to, copy):
    x = np.array([[0.0, -1.5], [2.25, 300.0]], np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    want = np.dtype(NP_DTYPE["bf16"] if to == "bfloat16" else to)
    shared = np.asarray(t)
    same_type = want == x.dtype
    if copy is False and not same_type:
        with pytest.raises(ValueError, match="Unable to avoid copy"):
            np.asarray(t, dtype=want, copy=False)
        with pytest.raises(ValueError, match="Unable to avoid copy"):
            t.__array__(want, copy=False)
        return
    for a in (np.asarray(t, dtype=want, copy=copy), t.__array__(want, copy=copy), t.__array__(dtype=to, copy=copy)):
        assert a.dtype == want
        assert_values_equal(a, x.astype(want))  # NumPy's own conversion
        new = copy is True or not same_type
        assert np.shares_memory(a, shared) is not new
        assert a.flags.writeable is new  # a new array is the caller's own


def test_array_protocol_arguments():
    t = Tensor([1.0, 2.0])
    assert t.__array__().dtype == np.float32
    assert t.__array__(None, None).flags.writeable is False
    assert t.__array__(copy=True).flags.writeable is True
    with pytest.raises(TypeError) as e:
        t.__array__("no such type")
    assert e.value.__notes__ == ["while processing 'dtype'"]
    with pytest.raises(TypeError):
        t.__array__(None, None, None)
    with pytest.raises(TypeError):
        t.__array__(order="C")


def test_np_array_copies_and_asarray_does_not():
    t = Tensor(np.arange(6.0).reshape(2, 3))
    a = np.array(t)
    assert a.flags.writeable and not np.shares_memory(a, np.asarray(t))
    a[0, 0] = 100.0
    assert t.tolist()[0][0] == 0.0
    assert np.shares_memory(np.asarray(t), np.asarray(t, dtype=np.float32))


# ---- everything that takes an array-like ----


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_array_likes(dtype):
    x = np.array([[0.5, -2.0, 0.0]], np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    np.testing.assert_array_equal(t, x)
    with pytest.raises(AssertionError):
        np.testing.assert_array_equal(t, np.logical_not(x) if dtype == "bool" else x + 1)
    assert_tensor_equal(Tensor(t, dtype=dtype), x)  # a tensor of a tensor: an equal new tensor
    assert_tensor_equal(Tensor([t, t], dtype=dtype), np.stack([x, x]))  # nested tensors
    if dtype in FLOAT_DTYPES:
        np.testing.assert_allclose(t.transpose(0, 1), x.T.astype(np.float32))
        for other in FLOAT_DTYPES:
            assert_tensor_equal(Tensor(t, dtype=other), x.astype(NP_DTYPE[other]))


def test_numpy_operators_meet_the_tensors_operations():
    t = Tensor([1.0, 2.0])
    assert_tensor_equal(np.float32(2) * t, np.array([2.0, 4.0], np.float32))  # the tensor's product
    assert_tensor_equal(np.float64(1) + t, np.array([2.0, 3.0], np.float32))
    for f in (lambda: np.ones(2) + t, lambda: np.ones(2) * t, lambda: t < np.zeros(2)):
        with pytest.raises(TypeError, match="NumPy array"):
            f()


# ---- NumPy functions that forward to a method of the same name ----
#
# NumPy's function forms call the argument's method of the same name when it has one, with
# NumPy's signature: np.transpose(t) calls t.transpose(None) (whose meaning differs here) and
# np.reshape(t, s) calls t.reshape(s, order="C"); a TypeError there makes most of them fall back
# to the function on np.asarray(t). Each must give NumPy's answer for the same values or raise
# TypeError, never another answer. Values are small integers, so every summation order is exact.

X = np.array([[3.0, -1.0, 2.0], [0.0, 5.0, -4.0]], np.float32)
B = np.array([[True, False, True], [False, False, True]])

FORWARDING = {
    "transpose": lambda a: np.transpose(a),
    "transpose axes": lambda a: np.transpose(a, (1, 0)),
    "reshape": lambda a: np.reshape(a, (3, 2)),
    "reshape -1": lambda a: np.reshape(a, -1),
    "swapaxes": lambda a: np.swapaxes(a, 0, 1),
    "squeeze": lambda a: np.squeeze(a),
    "round": lambda a: np.round(a),
    "around": lambda a: np.around(a, 1),
    "clip": lambda a: np.clip(a, -1, 2),
    "take": lambda a: np.take(a, [2, 0]),
    "repeat": lambda a: np.repeat(a, 2, axis=0),
    "compress": lambda a: np.compress([True, False], a, axis=0),
    "argmax": lambda a: np.argmax(a),
    "argmin": lambda a: np.argmin(a, axis=1),
    "argsort": lambda a: np.argsort(a, axis=1),
    "sort": lambda a: np.sort(a),
    "argpartition": lambda a: np.argpartition(a, 1, axis=1),
    "partition": lambda a: np.partition(a, 1),
    "searchsorted": lambda a: np.searchsorted(np.sort(np.ravel(a)), 1.0),
    "nonzero": lambda a: np.nonzero(a),
    "ravel": lambda a: np.ravel(a),
    "diagonal": lambda a: np.diagonal(a),
    "trace": lambda a: np.trace(a),
    "resize": lambda a: np.resize(a, (3, 3)),
    "ptp": lambda a: np.ptp(a, axis=0),
    "cumsum": lambda a: np.cumsum(a),
    "cumprod": lambda a: np.cumprod(a, axis=1),
    "cumulative_sum": lambda a: np.cumulative_sum(a, axis=0),
    "matrix_transpose": lambda a: np.matrix_transpose(a),
    "ndim": lambda a: np.ndim(a),
    "size": lambda a: np.size(a),
    "size axis": lambda a: np.size(a, 1),
    "std": lambda a: np.std(a),
    "var": lambda a: np.var(a, axis=0),
    "prod": lambda a: np.prod(a, axis=1),
}

# The reductions that forward to Tensor's reductions once it has them.
REDUCTIONS = {
    "sum": lambda a: np.sum(a),
    "sum axis": lambda a: np.sum(a, axis=0),
    "sum keepdims": lambda a: np.sum(a, axis=1, keepdims=True),
    "mean": lambda a: np.mean(a),
    "mean axis": lambda a: np.mean(a, axis=1),
    "max": lambda a: np.max(a),
    "max axis": lambda a: np.max(a, axis=0),
    "amax": lambda a: np.amax(a, axis=1),
    "min": lambda a: np.min(a),
    "amin": lambda a: np.amin(a, axis=0),
}
BOOL_REDUCTIONS = {
    "any": lambda a: np.any(a),
    "any axis": lambda a: np.any(a, axis=0),
    "all": lambda a: np.all(a),
    "all axis": lambda a: np.all(a, axis=1),
}


def numpy_answer_or_type_error(fn, t, x):
    expected = fn(x)
    try:
        got = fn(t)
    except TypeError:
        return None
    if isinstance(expected, tuple):  # nonzero
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            np.testing.assert_array_equal(np.asarray(g), e)
        return got
    got_array = np.asarray(got)
    assert got_array.shape == np.shape(expected), (got, expected)
    np.testing.assert_array_equal(got_array, expected)
    return got


@pytest.mark.parametrize("name", sorted(FORWARDING))
def test_forwarding_functions_give_numpys_answer_or_type_error(name):
    got = numpy_answer_or_type_error(FORWARDING[name], Tensor(X), X)
    if name.startswith(("transpose", "reshape")):
        # Their methods exist with other signatures; the TypeError they raise for NumPy's
        # arguments sends NumPy to its own function, which must then answer.
        assert got is not None


def test_shape_is_the_tensors_list():
    # np.shape(t) reads the `shape` property, a list (the values of NumPy's tuple).
    assert np.shape(Tensor(X)) == list(X.shape)


@pytest.mark.skipif(not hasattr(Tensor, "sum"), reason="the tensor reductions are not there yet")
@pytest.mark.parametrize("name", sorted(REDUCTIONS))
def test_reductions_forward_to_the_tensors_methods(name):
    # np.sum(t) calls t.sum(axis=..., out=None, ...) (np.mean also dtype=None): the tensor's own
    # reduction answers, or a TypeError says which argument it does not take.
    numpy_answer_or_type_error(REDUCTIONS[name], Tensor(X), X)


@pytest.mark.skipif(not hasattr(Tensor, "any"), reason="the tensor reductions are not there yet")
@pytest.mark.parametrize("name", sorted(BOOL_REDUCTIONS))
def test_logical_reductions_forward_to_the_tensors_methods(name):
    numpy_answer_or_type_error(BOOL_REDUCTIONS[name], Tensor(B, dtype="bool"), B)


@pytest.mark.parametrize("name", sorted(REDUCTIONS))
def test_reductions_never_answer_wrongly(name):
    # With or without the tensor reductions: NumPy's answer or a TypeError (while the tensor has
    # no method of the name, the ufunc reduction refuses a tensor operand).
    numpy_answer_or_type_error(REDUCTIONS[name], Tensor(X), X)


def test_the_view_does_not_hold_the_tensor_object():
    t = Tensor(X)
    before = sys.getrefcount(t)
    views = [np.asarray(t) for _ in range(10)]
    assert sys.getrefcount(t) == before  # the views hold the storage, not the Python object
    del views
