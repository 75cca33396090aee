"""nn.functional.layer_norm: values against a float64 NumPy implementation (16-bit: rounded once),
accurate for rows with a large mean; gradients of input, weight and bias against float64 finite
differences and against PyTorch when it is importable; errors with their messages."""

import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from norva_core import Tensor, nn
from helpers import FLOAT_DTYPES, NP_DTYPE, VIEWS, all_permutations, layout_tensor, numeric_gradient

F = nn.functional
# Relative tolerance against the float64 reference rounded once: a few binary32 roundings inside,
# then one rounding to the element type.
TOL = {"f32": 2e-5, "f16": 1e-3, "bf16": 8e-3}


def reference(x, k, w=None, b=None, eps=1e-5):
    """float64 layer normalisation over the last k axes."""
    x = np.asarray(x, np.float64)
    axes = tuple(range(x.ndim - k, x.ndim))
    mean = x.mean(axis=axes, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    if w is not None:
        y = y * np.asarray(w, np.float64)
    if b is not None:
        y = y + np.asarray(b, np.float64)
    return y


def rounded(values, dtype):
    return np.asarray(values, np.float64).astype(NP_DTYPE[dtype])


def close(got, want64, dtype, scale=1.0):
    got = np.asarray(got).astype(np.float64)
    want = rounded(want64, dtype).astype(np.float64)
    np.testing.assert_allclose(got, want, rtol=TOL[dtype], atol=TOL[dtype] * scale)


@settings(max_examples=120, deadline=None)
@given(dtype=st.sampled_from(FLOAT_DTYPES), data=st.data(),
       shape=hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=6))
def test_values_match_float64_reference(dtype, data, shape):
    k = data.draw(st.integers(1, len(shape)))
    rng = np.random.default_rng(data.draw(st.integers(0, 2**16)))
    x = rounded(rng.standard_normal(shape) * 3 + 1, dtype)
    norm = shape[len(shape) - k:]
    w = rounded(rng.standard_normal(norm), dtype)
    b = rounded(rng.standard_normal(norm), dtype)
    xt = layout_tensor(x, dtype, data.draw(st.sampled_from(all_permutations(len(shape)))),
                       view=data.draw(st.sampled_from(VIEWS)))
    wt = layout_tensor(w, dtype, view=data.draw(st.sampled_from(VIEWS)))
    with_w, with_b = data.draw(st.booleans()), data.draw(st.booleans())
    arg = list(norm) if k > 1 or data.draw(st.booleans()) else norm[0]
    got = F.layer_norm(xt, arg, wt if with_w else None, Tensor(b, dtype=dtype) if with_b else None)
    assert got.dtype == dtype and got.shape == list(shape)
    want = reference(x, k, w if with_w else None, b if with_b else None)
    close(got.to_numpy(), want, dtype, scale=np.abs(want).max() + 1)


def test_large_mean_rows_are_accurate():
    # normal(1e4, 1) rows: a sum of squares minus the squared mean would lose every digit.
    rng = np.random.default_rng(5)
    x = (1e4 + rng.standard_normal((64, 1000))).astype(np.float32)
    got = F.layer_norm(Tensor(x), 1000, eps=0.0).to_numpy()
    want = reference(x, 1, eps=0.0)
    assert np.abs(got - want).max() < 1e-4


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("with_w,with_b", [(True, True), (False, True), (True, False), (False, False)])
def test_gradients_match_finite_differences(dtype, with_w, with_b):
    rng = np.random.default_rng(7)
    shape, k = (3, 2, 4), 2
    x = rounded(rng.standard_normal(shape) + 2, dtype)
    w = rounded(rng.standard_normal((2, 4)), dtype)
    b = rounded(rng.standard_normal((2, 4)), dtype)
    xt = layout_tensor(x, dtype, perm=(2, 0, 1), view="reversed", requires_grad=True)
    wt = Tensor(w, dtype=dtype, requires_grad=True) if with_w else None
    bt = Tensor(b, dtype=dtype, requires_grad=True) if with_b else None
    out = F.layer_norm(xt, (2, 4), wt, bt, eps=1e-3)
    cot = rounded(rng.standard_normal(shape), dtype)
    out.backward(Tensor(cot, dtype=dtype))
    ww, bb = (w if with_w else None), (b if with_b else None)
    want_x = numeric_gradient(lambda v: reference(v, k, ww, bb, 1e-3), x, cot)
    close(xt.grad(), want_x, dtype, scale=np.abs(want_x).max())
    if with_w:
        want_w = numeric_gradient(lambda v: reference(x, k, v, bb, 1e-3), w, cot)
        close(wt.grad(), want_w, dtype, scale=np.abs(want_w).max())
    if with_b:
        want_b = numeric_gradient(lambda v: reference(x, k, ww, v, 1e-3), b, cot)
        close(bt.grad(), want_b, dtype, scale=np.abs(want_b).max())


def test_only_the_operands_that_require_gradients_get_them():
    x = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3))
    w = Tensor(np.ones(3, np.float32), requires_grad=True)
    out = F.layer_norm(x, [3], weight=w)
    assert out.requires_grad
    out.sum().backward()
    assert x.grad() is None and w.grad().shape == (3,)
    with Tensor.no_grad():
        assert not F.layer_norm(x, 3, w).requires_grad
    assert not F.layer_norm(x, 3).requires_grad


def test_matches_pytorch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(9)
    x = rng.standard_normal((8, 5, 16)).astype(np.float32) * 4 + 100
    w, b = rng.standard_normal((5, 16)).astype(np.float32), rng.standard_normal((5, 16)).astype(np.float32)
    g = rng.standard_normal(x.shape).astype(np.float32)
    ts = [Tensor(a, requires_grad=True) for a in (x, w, b)]
    F.layer_norm(ts[0], (5, 16), ts[1], ts[2]).backward(Tensor(g))
    ps = [torch.from_numpy(a).requires_grad_() for a in (x, w, b)]
    out = torch.nn.functional.layer_norm(ps[0], (5, 16), ps[1], ps[2])
    out.backward(torch.from_numpy(g))
    np.testing.assert_allclose(F.layer_norm(Tensor(x), (5, 16), Tensor(w), Tensor(b)).to_numpy(),
                               out.detach().numpy(), rtol=1e-4, atol=1e-4)
    for t, p in zip(ts, ps):
        np.testing.assert_allclose(t.grad(), p.grad.numpy(), rtol=1e-4, atol=1e-3)


def msg(text):
    return "^" + re.escape(text) + r"(\nwhile processing '\w+')?$"


X = Tensor(np.zeros((2, 3), np.float32))


@pytest.mark.parametrize("call,kind,message", [
    (lambda: F.layer_norm(X, 4), ValueError,
     "layer_norm: normalized_shape [4] must equal the trailing axes of the input's shape [2, 3]"),
    (lambda: F.layer_norm(X, [1, 2, 3]), ValueError,
     "layer_norm: normalized_shape [1, 2, 3] must equal the trailing axes of the input's shape [2, 3]"),
    (lambda: F.layer_norm(X, []), ValueError,
     "layer_norm: normalized_shape [] must equal the trailing axes of the input's shape [2, 3]"),
    (lambda: F.layer_norm(X, 3, Tensor(np.ones(2, np.float32))), ValueError,
     "layer_norm: weight has shape [2] but normalized_shape is [3]"),
    (lambda: F.layer_norm(X, 3, None, Tensor(np.ones((1, 3), np.float32))), ValueError,
     "layer_norm: bias has shape [1, 3] but normalized_shape is [3]"),
    (lambda: F.layer_norm(X, 3, Tensor(np.ones(3, np.float16), dtype="f16")), ValueError,
     "Tensor DType mismatch in layer_norm: the input is F32 but weight is F16; cast them to one type first."),
    (lambda: F.layer_norm(X.astype("bool"), 3), TypeError,
     "Tensor Dtype not supported for this operation: layer_norm"),
    (lambda: F.layer_norm(np.zeros((2, 3)), 3), TypeError, "'numpy.ndarray' object cannot be converted to 'Tensor'"),
    (lambda: F.layer_norm(X, 3, np.ones(3)), TypeError, "'numpy.ndarray' object cannot be converted to 'Tensor'"),
    (lambda: F.layer_norm(X, "3"), TypeError, "'str' object cannot be converted to 'Sequence'"),
    (lambda: F.layer_norm(X, 3, eps="a"), TypeError, "must be real number, not str"),
])
def test_errors(call, kind, message):
    with pytest.raises(kind, match=msg(message)):
        call()


def test_signature():
    assert F.layer_norm.__text_signature__ == "(input, normalized_shape, weight=None, bias=None, eps=1e-05)"
