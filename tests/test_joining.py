"""concatenate and stack (module functions) and Tensor.triu / Tensor.tril: values against NumPy on
random shapes, layouts and views, every element type; gradients against float64 finite
differences; errors with their messages."""

import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import norva_core
from norva_core import Tensor
from helpers import (ALL_DTYPES, FLOAT_DTYPES, MESSAGE_NAME, NP_DTYPE, VIEWS, all_permutations,
                     assert_tensor_equal, element_arrays, layout_tensor, numeric_gradient)

JOINS = {"concatenate": np.concatenate, "stack": np.stack}


@st.composite
def join_inputs(draw, stacked):
    """(dtype, arrays, axis, layouts): 1 to 4 arrays that join along `axis`, each with a memory
    order and a view kind of its own."""
    dtype = draw(st.sampled_from(ALL_DTYPES))
    shape = draw(hnp.array_shapes(min_dims=0 if stacked else 1, max_dims=3, min_side=0, max_side=3))
    nd = len(shape) + (1 if stacked else 0)
    axis = draw(st.integers(-nd, nd - 1))
    count = draw(st.integers(1, 4))
    arrays = []
    for _ in range(count):
        s = list(shape)
        if not stacked:
            s[axis] = draw(st.integers(0, 3))
        arrays.append(draw(element_arrays(dtype, tuple(s))))
    layouts = [(draw(st.sampled_from(all_permutations(a.ndim))), draw(st.sampled_from(VIEWS))) for a in arrays]
    return dtype, arrays, axis, layouts


@pytest.mark.parametrize("name", JOINS)
@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_join_values_match_numpy(name, data):
    dtype, arrays, axis, layouts = data.draw(join_inputs(name == "stack"))
    parts = [layout_tensor(a, dtype, perm, view=view) for a, (perm, view) in zip(arrays, layouts)]
    fn = getattr(norva_core, name)
    expected = JOINS[name](arrays, axis=axis)
    assert_tensor_equal(fn(parts, axis=axis), expected, dtype)
    assert_tensor_equal(fn(tuple(parts), dim=axis), expected, dtype)  # a tuple; PyTorch's keyword


@pytest.mark.parametrize("name", JOINS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_join_gradient_is_each_parts_slice(name, dtype):
    # Inputs 0 and 2 require gradients; input 1 is a constant between them, a reversed view.
    rng = np.random.default_rng(1)
    shapes = [(2, 3), (2, 3), (2, 3)] if name == "stack" else [(2, 1), (2, 3), (2, 2)]
    arrays = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    a = Tensor(arrays[0], dtype=dtype, requires_grad=True)
    b = layout_tensor(arrays[1], dtype, view="reversed")
    c = layout_tensor(arrays[2], dtype, perm=(1, 0), requires_grad=True)
    out = getattr(norva_core, name)([a, b, c], axis=1)
    assert out.requires_grad
    cot = rng.standard_normal(out.shape).astype(np.float32)
    out.backward(Tensor(cot, dtype=dtype))
    cot = Tensor(cot, dtype=dtype).to_numpy().astype(np.float64)
    wide = [np.asarray(t, dtype=np.float64) for t in (a, b, c)]
    for i, t in ((0, a), (2, c)):
        def f(x, i=i):
            parts = list(wide)
            parts[i] = x
            return JOINS[name](parts, axis=1)
        want = numeric_gradient(f, wide[i], cot)
        got = t.grad()
        assert got.dtype == NP_DTYPE[dtype] and got.shape == arrays[i].shape
        np.testing.assert_allclose(got.astype(np.float64), want, rtol=1e-6, atol=1e-6)


def test_join_records_nothing_without_gradients_or_under_no_grad():
    a = Tensor([[1.0, 2.0]], requires_grad=True)
    assert not norva_core.concatenate([Tensor([[1.0]]), Tensor([[2.0]])], axis=1).requires_grad
    with Tensor.no_grad():
        assert not norva_core.stack([a, a]).requires_grad
    b = Tensor([[True]], dtype="bool")
    assert norva_core.concatenate([b, b]).dtype == "bool"


def test_join_sizes_one_pass_layouts():
    # A part joined along the last axis of a column-major result block, and 0-extent parts.
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    t = layout_tensor(a, "f32", perm=(1, 0))
    empty = Tensor(np.zeros((3, 0), np.float32))
    assert_tensor_equal(norva_core.concatenate([empty, t, empty, t], axis=-1), np.concatenate([a, a], axis=1))
    assert_tensor_equal(norva_core.stack([Tensor(np.float32(2.0))] * 3), np.full(3, 2.0, np.float32))


def msg(text):
    """The whole message (pytest matches it with the argument's note appended)."""
    return "^" + re.escape(text) + r"(\nwhile processing '\w+')?$"


F32 = Tensor(np.zeros((2, 3), np.float32))


@pytest.mark.parametrize("call,kind,message", [
    (lambda: norva_core.concatenate([]), ValueError, "concatenate: need at least one tensor to concatenate"),
    (lambda: norva_core.stack(()), ValueError, "stack: need at least one tensor to stack"),
    (lambda: norva_core.concatenate([F32, Tensor(np.zeros((2, 4), np.float32))]), ValueError,
     "concatenate: shapes must agree except along axis 0, but tensors[1] has shape [2, 4] and "
     "tensors[0] has shape [2, 3] (they differ along axis 1)"),
    (lambda: norva_core.concatenate([F32, F32, Tensor(np.zeros(3, np.float32))]), ValueError,
     "concatenate: every tensor needs the same number of dimensions, but tensors[0] has 2 and tensors[2] has 1"),
    (lambda: norva_core.concatenate([Tensor(1.0)]), ValueError,
     "concatenate: tensors[0] has no axis (a 0-d tensor cannot be concatenated; use stack)"),
    (lambda: norva_core.stack([F32, Tensor(np.zeros((3, 2), np.float32))]), ValueError,
     "stack: every tensor needs the same shape, but tensors[1] has shape [3, 2] and tensors[0] has shape [2, 3]"),
    (lambda: norva_core.concatenate([F32, F32.astype("f16")], axis=1), ValueError,
     "Tensor DType mismatch in concatenate: tensors[0] is F32 but tensors[1] is F16; cast them to one type first."),
    (lambda: norva_core.stack([F32, F32, F32.astype("bool")]), ValueError,
     "Tensor DType mismatch in stack: tensors[0] is F32 but tensors[2] is Bool; cast them to one type first."),
    (lambda: norva_core.concatenate([F32], axis=2), IndexError,
     "Dimension out of range: cannot concatenate along axis 2 of a tensor with 2 dimensions"),
    (lambda: norva_core.stack([F32], axis=-4), IndexError,
     "Dimension out of range: cannot stack tensors of 2 dimensions along axis -4 (the result has 3 dimensions)"),
    (lambda: norva_core.concatenate([F32, np.zeros((2, 3))]), TypeError,
     "concatenate(): tensors[1] is a 'numpy.ndarray', not a Tensor"),
    (lambda: norva_core.stack(F32), TypeError, "stack() takes a list or tuple of tensors, not 'norva.Tensor'"),
    (lambda: norva_core.concatenate([F32], axis=0, dim=0), TypeError,
     "concatenate() got values for both 'axis' and its alias 'dim'; pass one"),
    (lambda: norva_core.concatenate([norva_core.zeros([2**63, 0])] * 2), ValueError,
     "concatenate: the joined extent along axis 0 exceeds the largest extent"),
    (lambda: norva_core.concatenate([F32], axis=1.0), TypeError,
     "'float' object cannot be interpreted as an integer"),
])
def test_join_errors(call, kind, message):
    with pytest.raises(kind, match=msg(message)):
        call()


def test_join_signatures():
    assert norva_core.concatenate.__text_signature__ == "(tensors, axis=0, *, dim=None)"
    assert norva_core.stack.__text_signature__ == "(tensors, axis=0, *, dim=None)"


# ---- triu and tril ----

@pytest.mark.parametrize("name", ["triu", "tril"])
@settings(max_examples=150, deadline=None)
@given(dtype=st.sampled_from(ALL_DTYPES),
       shape=hnp.array_shapes(min_dims=1, max_dims=4, min_side=0, max_side=5),
       k=st.integers(-7, 7), data=st.data())
def test_triangle_matches_numpy(name, dtype, shape, k, data):
    a = data.draw(element_arrays(dtype, shape))
    perm = data.draw(st.sampled_from(all_permutations(a.ndim)))
    t = layout_tensor(a, dtype, perm, view=data.draw(st.sampled_from(VIEWS)))
    # NumPy 2 takes a one-axis array as equal rows, giving a square result.
    assert_tensor_equal(getattr(t, name)(k), getattr(np, name)(a, k), dtype)
    assert_tensor_equal(getattr(t, name)(k=k), getattr(np, name)(a, k=k), dtype)


@pytest.mark.parametrize("name", ["triu", "tril"])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("shape,k", [((2, 3, 4), 1), ((4, 3), -1), ((3,), 0), ((3, 3), 10**18)])
def test_triangle_gradient_is_masked(name, dtype, shape, k):
    rng = np.random.default_rng(2)
    a = rng.standard_normal(shape).astype(np.float32)
    t = layout_tensor(a, dtype, view="mixed", requires_grad=True)
    out = getattr(t, name)(k)
    cot = rng.standard_normal(out.shape).astype(np.float32)
    out.backward(Tensor(cot, dtype=dtype))
    cot = Tensor(cot, dtype=dtype).to_numpy().astype(np.float64)
    want = numeric_gradient(lambda x: getattr(np, name)(x, k), np.asarray(t, np.float64), cot)
    got = t.grad()
    assert got.dtype == NP_DTYPE[dtype] and got.shape == shape
    # A one-axis operand's gradient is summed over its rows: one rounding of that sum.
    tol = {"f32": 1e-6, "f16": 1e-3, "bf16": 8e-3}[dtype]
    np.testing.assert_allclose(got.astype(np.float64), want, rtol=tol, atol=1e-6)


def test_triangle_errors():
    with pytest.raises(ValueError, match=msg("triu needs at least one axis, got a 0-d tensor")):
        Tensor(1.0).triu()
    with pytest.raises(TypeError, match="cannot be interpreted as an axis"):
        Tensor([[1.0]]).tril(True)
    with Tensor.no_grad():
        assert not Tensor([[1.0]], requires_grad=True).triu().requires_grad
