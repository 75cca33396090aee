"""zeros, ones, full, arange and eye: values and element types against NumPy, the shape and
dtype arguments as the constructor and reshape take them, leaves that require gradients."""

import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import norva_core
from norva_core import Tensor
from helpers import ALL_DTYPES, FLOAT_DTYPES, NP_DTYPE, assert_tensor_equal

SHAPES = [[], [0], [3], (2, 3), [1, 0, 2], range(2)]


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("shape", SHAPES)
def test_filled_match_numpy(dtype, shape):
    np_shape = tuple(shape)
    assert_tensor_equal(norva_core.zeros(shape, dtype=dtype), np.zeros(np_shape, NP_DTYPE[dtype]))
    assert_tensor_equal(norva_core.ones(shape, dtype), np.ones(np_shape, NP_DTYPE[dtype]))
    # The value rounds once to the element type (to binary32 first, like every number).
    for value in (2.5, -0.0, 1e-8, 70000.0, float("nan"), True):
        with np.errstate(over="ignore"):
            want = np.full(np_shape, np.float32(value)).astype(NP_DTYPE[dtype])
        assert_tensor_equal(norva_core.full(shape, value, dtype=dtype), want)


def test_filled_defaults_and_leaves():
    t = norva_core.zeros([2, 2])
    assert t.dtype == "f32" and not t.requires_grad
    w = norva_core.full((3,), 0.5, requires_grad=True)
    assert w.requires_grad
    (w * w).sum().backward()
    np.testing.assert_array_equal(w.grad(), np.ones(3, np.float32))
    assert norva_core.ones([1], dtype=np.float16, requires_grad=np.bool_(True)).requires_grad


@settings(max_examples=300, deadline=None)
@given(start=st.floats(-1e4, 1e4) | st.integers(-100, 100),
       stop=st.floats(-1e4, 1e4) | st.integers(-100, 100) | st.none(),
       step=st.floats(-50, 50).filter(lambda s: abs(s) > 1e-2) | st.integers(-5, 5).filter(bool))
def test_arange_matches_numpy(start, stop, step):
    count = np.ceil(((stop if stop is not None else start) - (start if stop is not None else 0)) / step)
    if count > 20000:
        return
    args = (start,) if stop is None else (start, stop, step)
    if stop is None:
        args = (start,)
    got = norva_core.arange(*args) if stop is None else norva_core.arange(start, stop, step)
    want = np.arange(*args, dtype=np.float32) if stop is None else np.arange(start, stop, step, dtype=np.float32)
    # binary32: NumPy's own float32 arange, bit for bit.
    assert_tensor_equal(got, want, "f32")
    if stop is not None:
        wide = np.arange(start, stop, step, dtype=np.float64)
        for dtype in ("f16", "bf16"):
            # 16-bit: the binary64 values rounded once.
            assert_tensor_equal(norva_core.arange(start, stop, step, dtype=dtype), wide.astype(NP_DTYPE[dtype]), dtype)


def test_arange_forms():
    assert_tensor_equal(norva_core.arange(5), np.arange(5, dtype=np.float32))
    assert_tensor_equal(norva_core.arange(0, 1, 0.1), np.arange(0, 1, 0.1, dtype=np.float32))
    assert_tensor_equal(norva_core.arange(2, -3, -0.5, dtype="bf16"), np.arange(2, -3, -0.5).astype(NP_DTYPE["bf16"]))
    assert_tensor_equal(norva_core.arange(3, 1), np.zeros(0, np.float32))
    assert_tensor_equal(norva_core.arange(1, stop=4, step=2), np.array([1, 3], np.float32))


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("n,m,k", [(3, None, 0), (3, 5, 1), (4, 2, -1), (3, 3, 7), (3, 3, -7), (0, 2, 0), (2, 0, 0)])
def test_eye_matches_numpy(dtype, n, m, k):
    assert_tensor_equal(norva_core.eye(n, m, k, dtype), np.eye(n, m, k, dtype=NP_DTYPE[dtype]))
    assert_tensor_equal(norva_core.eye(n, m=m, k=k, dtype=dtype), np.eye(n, m, k, dtype=NP_DTYPE[dtype]))


def msg(text):
    return "^" + re.escape(text) + r"(\nwhile processing '\w+')?$"


@pytest.mark.parametrize("call,kind,message", [
    (lambda: norva_core.arange(0, 5, 0), ValueError, "arange: step must not be zero"),
    (lambda: norva_core.arange(0, float("nan")), ValueError, "arange: cannot compute length"),
    (lambda: norva_core.arange(0, 1e30, 1e-30), ValueError, "arange: maximum allowed size exceeded"),
    (lambda: norva_core.arange(3, dtype="bool"), TypeError,
     "arange: Bool is not a supported element type (use a float type)"),
    (lambda: norva_core.arange("a"), TypeError, "must be real number, not str"),
    (lambda: norva_core.arange(Tensor(1.0)), TypeError, "must be real number, not norva.Tensor"),
    (lambda: norva_core.zeros(3), TypeError, "'int' object cannot be converted to 'Sequence'"),
    (lambda: norva_core.ones([2, -1]), OverflowError, "can't convert negative value to size_t"),
    (lambda: norva_core.full([2], "x"), TypeError, "must be real number, not str"),
    (lambda: norva_core.zeros([2], dtype="int8"), ValueError, "Unsupported or invalid data type: 'int8'"),
    (lambda: norva_core.zeros([2], requires_grad=1), TypeError, "'int' object cannot be converted to 'PyBool'"),
    (lambda: norva_core.eye(-1), OverflowError, "can't convert negative value to size_t"),
    (lambda: norva_core.full([2]), TypeError, "full() missing required argument 'value'"),
])
def test_factory_errors(call, kind, message):
    with pytest.raises(kind, match=msg(message)):
        call()


def test_huge_shape_is_memory_error():
    with pytest.raises(MemoryError):
        norva_core.zeros([2**40, 2**40])


@pytest.mark.parametrize("n,m,k", [(2**62, 0, 0), (0, 2**62, 0), (2**62, 0, -3), (3, 3, 2**63 - 1), (3, 3, -2**63)])
def test_eye_with_extreme_arguments_is_immediate(n, m, k):
    t = norva_core.eye(n, m, k)
    assert t.shape == [n, m]
    if n * m:
        assert_tensor_equal(t, np.zeros((n, m), np.float32))


@pytest.mark.parametrize("name,sig", [
    ("zeros", "(shape, dtype=None, requires_grad=False)"),
    ("ones", "(shape, dtype=None, requires_grad=False)"),
    ("full", "(shape, value, dtype=None, requires_grad=False)"),
    ("arange", "(start, stop=None, step=1, dtype=None)"),
    ("eye", "(n, m=None, k=0, dtype=None)"),
])
def test_factory_signatures(name, sig):
    assert getattr(norva_core, name).__text_signature__ == sig
