"""Selecting (where, maximum, minimum, clip), arg-reductions (argmax, argmin) and statistics (var,
std, logsumexp): values against NumPy on random shapes, broadcast operands and strided views,
gradients against float64 finite differences, errors, and the recording rule."""

import ml_dtypes
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import norva_core as nc
from helpers import (ALL_DTYPES, FLOAT_DTYPES, NP_DTYPE, VIEWS, assert_tensor_equal,
                     assert_within_ulp, layout_tensor, scalar_in)
from norva_core import Tensor, nn

SHAPES = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5)
NONEMPTY = hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=6)


def data(shape, dtype, seed, specials=False):
    """Random values of a norva element type (with NaN, infinities and both zeros if asked)."""
    rng = np.random.default_rng(seed)
    if dtype == "bool":
        return rng.random(shape) < 0.5
    x = rng.standard_normal(shape).astype(np.float32)
    if specials and x.size:
        flat = x.reshape(-1)
        picks = rng.integers(0, flat.size, min(flat.size, 4))
        flat[picks] = rng.choice(np.array([np.nan, np.inf, -np.inf, 0.0, -0.0], np.float32), len(picks))
    return x.astype(NP_DTYPE[dtype])


def finite_difference(f64, arrays, index, cot, eps=1e-6):
    """d sum(f64(*arrays) * cot) / d arrays[index], by central differences in float64."""
    base = [np.array(a, np.float64) for a in arrays]
    grad = np.zeros_like(base[index])
    for pos in np.ndindex(grad.shape):
        hi = [a.copy() for a in base]
        lo = [a.copy() for a in base]
        hi[index][pos] += eps
        lo[index][pos] -= eps
        grad[pos] = np.sum((f64(*hi) - f64(*lo)) * cot) / (2 * eps)
    return grad


def check_gradients(op, f64, arrays, tol=2e-3, seed=0):
    """Runs op on float32 leaves, seeds backward with a random cotangent, and compares every leaf's
    gradient with finite differences of the float64 function."""
    leaves = [Tensor(a, requires_grad=True) for a in arrays]
    out = op(*leaves)
    cot = np.random.default_rng(seed).standard_normal(out.shape).astype(np.float32)
    out.backward(cot)
    for i, leaf in enumerate(leaves):
        want = finite_difference(f64, arrays, i, cot.astype(np.float64))
        np.testing.assert_allclose(leaf.grad(), want, rtol=tol, atol=tol)
    Tensor.clear_graph()


# ---- where ----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@given(shapes=hnp.mutually_broadcastable_shapes(num_shapes=3, max_dims=3, max_side=4),
       view=st.sampled_from(VIEWS), seed=st.integers(0, 2**16))
@settings(max_examples=25, deadline=None)
def test_where_values(dtype, shapes, view, seed):
    cs, xs, ys = shapes.input_shapes
    c = data(cs, "bool", seed)
    x = data(xs, dtype, seed + 1, specials=True)
    y = data(ys, dtype, seed + 2, specials=True)
    got = nc.where(layout_tensor(c, "bool", view=view), layout_tensor(x, dtype, view=view),
                   layout_tensor(y, dtype))
    # The elements are copied as they are: NaN payloads and signed zeros included.
    assert_tensor_equal(got, np.where(c, x, y), dtype)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_where_with_numbers(dtype):
    c = np.array([[True, False, True]])
    x = data((2, 3), dtype, 1)
    t = Tensor(x, dtype=dtype)
    cond = Tensor(c, dtype="bool")
    assert_tensor_equal(nc.where(cond, t, 0.1), np.where(c, x, scalar_in(0.1, dtype)), dtype)
    assert_tensor_equal(nc.where(cond, -1e30, t), np.where(c, scalar_in(-1e30, dtype), x), dtype)
    # Two numbers: a float32 tensor of the condition's shape.
    assert_tensor_equal(nc.where(cond, 1.0, 0.5), np.where(c, 1.0, 0.5).astype(np.float32), "f32")


def test_where_gradient_reaches_each_operand_where_chosen():
    rng = np.random.default_rng(3)
    c = rng.random((3, 4)) < 0.5
    cond = Tensor(c, dtype="bool")
    x, y = rng.standard_normal((3, 1)).astype(np.float32), rng.standard_normal((4,)).astype(np.float32)
    check_gradients(lambda a, b: nc.where(cond, a, b), lambda a, b: np.where(c, a, b), [x, y])
    # A number operand is a constant: only the tensor receives a gradient.
    t = Tensor(x, requires_grad=True)
    nc.where(cond, t, 3.0).backward()
    np.testing.assert_array_equal(t.grad(), c.sum(1, keepdims=True).astype(np.float32))
    Tensor.clear_graph()


@pytest.mark.parametrize("call,kind,message", [
    (lambda: nc.where(Tensor([1.0]), Tensor([1.0]), Tensor([2.0])), TypeError,
     "Tensor Dtype not supported for this operation: where"),
    (lambda: nc.where(Tensor([True], dtype="bool"), Tensor([1.0]), Tensor([2.0], dtype="f16")), ValueError,
     "Tensor DType mismatch during binary execution. Cannot operate between F32 and F16."),
    (lambda: nc.where(Tensor([True, False], dtype="bool"), Tensor([1.0, 2.0, 3.0]), 0.0), RuntimeError,
     "Shape mismatch: cannot broadcast [2] and [3]"),
    (lambda: nc.where([True], Tensor([1.0]), 0.0), TypeError, "'list' object cannot be converted to 'Tensor'"),
    (lambda: nc.where(Tensor([True], dtype="bool"), "a", 0.0), TypeError,
     "'str' object cannot be converted to 'Tensor' or a number"),
    (lambda: nc.where(Tensor([True], dtype="bool"), Tensor([True], dtype="bool"), 1.0), ValueError,
     "Tensor DType invalid during scalar where. Cannot operate between Bool and scalar."),
    (lambda: nc.maximum(1.0, 2.0), TypeError, "maximum() needs a Tensor among its operands, got two numbers"),
    (lambda: nc.minimum(Tensor([1.0]), Tensor([1.0], dtype="bf16")), ValueError,
     "Tensor DType mismatch during binary execution. Cannot operate between F32 and BF16."),
    (lambda: nc.maximum(Tensor([True], dtype="bool"), Tensor([True], dtype="bool")), TypeError,
     "Arithmetic operations are not supported for Bool data types. Cast to a numeric type first."),
    (lambda: nc.maximum(Tensor([True], dtype="bool"), 1.0), ValueError,
     "Tensor DType invalid during scalar maximum. Cannot operate between Bool and scalar."),
    (lambda: Tensor([True], dtype="bool").clip(0, 1), TypeError, "Tensor Dtype not supported for this operation: clip"),
    (lambda: Tensor([1.0]).clip(Tensor([0.0])), TypeError, "must be real number, not norva.Tensor"),
    (lambda: Tensor([1.0]).clip(0, 1, out=np.zeros(1)), TypeError, "clip(): out must be None"),
])
def test_selection_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value).startswith(message), str(info.value)


# ---- maximum and minimum --------------------------------------------------------------------


@pytest.mark.parametrize("name", ["maximum", "minimum"])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@given(shapes=hnp.mutually_broadcastable_shapes(num_shapes=2, max_dims=3, max_side=4),
       view=st.sampled_from(VIEWS), seed=st.integers(0, 2**16))
@settings(max_examples=20, deadline=None)
def test_maximum_minimum_values(name, dtype, shapes, view, seed):
    xs, ys = shapes.input_shapes
    x = data(xs, dtype, seed, specials=True)
    y = data(ys, dtype, seed + 1, specials=True)
    got = getattr(nc, name)(layout_tensor(x, dtype, view=view), layout_tensor(y, dtype, perm=None))
    # NumPy's rule on the float32 values (NaN propagates, equal operands give the second one),
    # rounded once (exactly: the result is one of the operands).
    want = getattr(np, name)(x.astype(np.float32), y.astype(np.float32)).astype(NP_DTYPE[dtype])
    assert_tensor_equal(got, want, dtype)


@pytest.mark.parametrize("name", ["maximum", "minimum"])
@pytest.mark.parametrize("number", [0.0, -0.0, 0.3, float("nan"), float("-inf")])
def test_maximum_minimum_with_a_number_on_either_side(name, number):
    x = np.array([-0.0, 0.0, 0.3, np.nan, -1.0, 2.0], np.float32)
    f = getattr(nc, name)
    n = np.float32(number)
    assert_tensor_equal(f(Tensor(x), number), getattr(np, name)(x, n))
    assert_tensor_equal(f(number, Tensor(x)), getattr(np, name)(n, x))


@pytest.mark.parametrize("name", ["maximum", "minimum"])
def test_maximum_minimum_gradients(name):
    rng = np.random.default_rng(7)
    x, y = rng.standard_normal((3, 4)).astype(np.float32), rng.standard_normal((4,)).astype(np.float32)
    f = getattr(nc, name)
    check_gradients(f, getattr(np, name), [x, y])
    check_gradients(lambda a: f(a, 0.2), lambda a: getattr(np, name)(a, 0.2), [x])
    # Ties share the gradient half and half, also with a number; a NaN operand takes it whole.
    a = Tensor([1.0, 2.0, np.nan, 0.0], requires_grad=True)
    b = Tensor([1.0, 3.0, 5.0, -0.0], requires_grad=True)
    f(a, b).backward()
    np.testing.assert_array_equal(a.grad(), [0.5, float(name == "minimum"), 1.0, 0.5])
    np.testing.assert_array_equal(b.grad(), [0.5, float(name == "maximum"), 0.0, 0.5])
    f(a, 1.0).backward()
    np.testing.assert_array_equal(a.grad(), [0.5, float(name == "maximum"), 1.0, float(name == "minimum")])
    Tensor.clear_graph()


# ---- clip -----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("lo,hi", [(-0.5, 0.5), (None, 0.0), (-0.0, None), (None, None), (1.0, -1.0), (0.1, 0.3)])
@pytest.mark.parametrize("view", VIEWS)
def test_clip_values(dtype, lo, hi, view):
    x = data((4, 5), dtype, 11, specials=True)
    x[0, :2] = [-0.0, 0.0]
    got = layout_tensor(x, dtype, view=view).clip(lo, hi)
    bound = lambda b: None if b is None else scalar_in(b, dtype).astype(np.float32)  # noqa: E731
    want = np.clip(x.astype(np.float32), bound(lo), bound(hi)).astype(NP_DTYPE[dtype])
    assert_tensor_equal(got, want, dtype)
    assert_tensor_equal(Tensor(x, dtype=dtype).clip(max=hi, min=lo), want, dtype)


def test_clip_gradient_passes_inside_the_bounds_only():
    x = np.array([-2.0, -0.5, 0.0, 0.5, 1.0, 3.0, np.nan], np.float32)
    t = Tensor(x, requires_grad=True)
    (t.clip(-0.5, 1.0) * 3.0).backward()
    np.testing.assert_array_equal(t.grad(), [0, 3, 3, 3, 3, 0, 0])
    t.clip(max=0.0).backward()
    np.testing.assert_array_equal(t.grad(), [1, 1, 1, 0, 0, 0, 0])
    Tensor.clear_graph()


def test_numpy_clip_calls_the_method():
    x = np.array([-2.0, 0.5, 3.0], np.float32)
    assert_tensor_equal(np.clip(Tensor(x), 0, 1), np.clip(x, 0, 1))


# ---- argmax and argmin ----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["argmax", "argmin"])
@pytest.mark.parametrize("dtype", ALL_DTYPES)
@given(shape=NONEMPTY, view=st.sampled_from(VIEWS), keepdims=st.booleans(), data_=st.data())
@settings(max_examples=25, deadline=None)
def test_arg_reductions_match_numpy(name, dtype, shape, view, keepdims, data_):
    x = data(shape, dtype, data_.draw(st.integers(0, 2**16)), specials=True)
    if dtype != "bool" and x.size > 2:
        x.reshape(-1)[-2:] = x.reshape(-1)[:2]  # ties: the first position wins
    axis = data_.draw(st.sampled_from([None, *range(-len(shape), len(shape))]))
    t = layout_tensor(x, dtype, view=view, perm=data_.draw(st.permutations(range(len(shape)))))
    got = getattr(t, name)(axis, keepdims)
    want = getattr(np, name)(x.astype(np.float32) if dtype != "bool" else x, axis=axis, keepdims=keepdims)
    assert type(got) is type(want) and np.asarray(got).dtype == np.int64
    np.testing.assert_array_equal(got, want)
    assert got.shape == want.shape


def test_arg_reductions_of_long_rows_and_columns():
    # Long runs (several blocks), rows compared across (axis 0) and NaN, ties and zeros.
    rng = np.random.default_rng(5)
    x = rng.standard_normal((300, 2500)).astype(np.float32)
    x[7, 1800] = x[7, 2400] = 50.0
    x[9, 2000] = np.nan
    x[11, 100] = -0.0
    x[11] = np.where(x[11] > 0, -x[11], x[11])  # row 11: the maximum is -0.0 against +0.0
    x[11, 200] = 0.0
    for axis in (None, 0, 1):
        for name in ("argmax", "argmin"):
            for dtype in FLOAT_DTYPES:
                v = x.astype(NP_DTYPE[dtype])
                np.testing.assert_array_equal(getattr(Tensor(v, dtype=dtype), name)(axis),
                                              getattr(np, name)(v.astype(np.float32), axis=axis))


def test_arg_results_index_tensors_and_serve_as_targets():
    logits = Tensor([[0.1, 2.0, -1.0], [3.0, 0.0, 0.5]])
    idx = logits.argmax(axis=1)
    np.testing.assert_array_equal(idx, [1, 0])
    assert logits[0][logits[0].argmax()].item() == 2.0
    loss = nn.functional.cross_entropy(logits, logits.argmax(dim=-1))
    assert loss.shape == []
    # A 0-d tensor counts as one element along axis 0 or -1, as NumPy's.
    assert Tensor(3.0).argmin(axis=-1, keepdims=True) == np.int64(0)


@pytest.mark.parametrize("call,kind,message", [
    (lambda: Tensor(np.zeros((2, 0))).argmax(1), ValueError,
     "attempt to get argmax of an empty sequence: axis 1 of a tensor of shape [2, 0] has no elements"),
    (lambda: Tensor(np.zeros(0)).argmin(), ValueError,
     "attempt to get argmin of an empty sequence: a tensor of shape [0] has no elements"),
    (lambda: Tensor([1.0]).argmax(2), IndexError,
     "Dimension out of range: cannot reduce axis 2 of a tensor with 1 dimensions"),
    (lambda: Tensor([1.0]).argmax((0,)), TypeError, "'tuple' object cannot be interpreted as an integer"),
    (lambda: Tensor([1.0]).argmax(axis=0, dim=0), TypeError,
     "argmax() got values for both 'axis' and its alias 'dim'; pass one"),
])
def test_arg_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message


def test_empty_result_along_a_non_empty_axis():
    got = Tensor(np.zeros((3, 0))).argmax(0)
    assert isinstance(got, np.ndarray) and got.shape == (0,) and got.dtype == np.int64


# ---- var, std and logsumexp -----------------------------------------------------------------

AXES = st.one_of(st.none(), st.integers(-3, 2), st.lists(st.integers(0, 2), max_size=3, unique=True).map(tuple))


def normalised_axes(axes, ndim):
    if axes is None or isinstance(axes, tuple):
        return axes
    return axes if -ndim <= axes < ndim else None


@pytest.mark.parametrize("name", ["var", "std"])
@given(shape=hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=6), axes=AXES,
       ddof=st.sampled_from([0, 1, 1.5]), keepdims=st.booleans(), view=st.sampled_from(VIEWS),
       seed=st.integers(0, 2**16))
@settings(max_examples=40, deadline=None)
@pytest.mark.filterwarnings("ignore:Degrees of freedom")
def test_var_std_match_float64(name, shape, axes, ddof, keepdims, view, seed):
    if isinstance(axes, tuple) and any(a >= len(shape) for a in axes):
        axes = None
    axes = normalised_axes(axes, len(shape))
    x = data(shape, "f32", seed)
    t = layout_tensor(x, "f32", view=view)
    with np.errstate(divide="ignore", invalid="ignore"):
        want = getattr(np, name)(x.astype(np.float64), axis=axes, keepdims=keepdims, ddof=ddof)
    got = getattr(t, name)(axes, keepdims, ddof)
    assert got.shape == list(np.shape(want))
    assert_within_ulp(got.to_numpy(), want, 2)


@pytest.mark.parametrize("axis", [None, 0, 1])
def test_var_is_accurate_for_a_large_mean(axis):
    # Within 4 ulp of a float64 reference for normal(1e4, 1) data (a sum of squares minus the
    # squared mean would lose every digit here).
    x = np.random.default_rng(1).normal(1e4, 1, (64, 1024)).astype(np.float32)
    assert_within_ulp(Tensor(x).var(axis).to_numpy(), np.var(x.astype(np.float64), axis=axis), 4)
    assert_within_ulp(Tensor(x.T).std(dim=None if axis is None else 1 - axis).to_numpy(),
                      np.std(x.astype(np.float64), axis=axis), 4)


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
@pytest.mark.parametrize("name", ["var", "std", "logsumexp"])
def test_16_bit_statistics_are_the_float32_result_rounded_once(dtype, name):
    x = data((6, 50), dtype, 4)
    x32 = x.astype(np.float32)
    ref = {"var": lambda a, **k: np.var(a, **k), "std": lambda a, **k: np.std(a, **k),
           "logsumexp": lambda a, **k: np.log(np.exp(a).sum(**k))}[name]
    want = ref(x32.astype(np.float64), axis=1).astype(np.float32)
    got = getattr(Tensor(x, dtype=dtype), name)(1).to_numpy()
    # The binary32 result may differ from the float64 one in its last place, which can move a
    # 16-bit rounding by one step.
    step = np.abs(np.spacing(want.astype(NP_DTYPE[dtype]).astype(np.float32)))
    assert got.dtype == NP_DTYPE[dtype]
    np.testing.assert_array_less(np.abs(got.astype(np.float32) - want.astype(NP_DTYPE[dtype]).astype(np.float32)),
                                 step * 1.01)


@given(shape=hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=6), axes=AXES,
       keepdims=st.booleans(), view=st.sampled_from(VIEWS), seed=st.integers(0, 2**16))
@settings(max_examples=40, deadline=None)
def test_logsumexp_matches_float64(shape, axes, keepdims, view, seed):
    if isinstance(axes, tuple) and any(a >= len(shape) for a in axes):
        axes = None
    axes = normalised_axes(axes, len(shape))
    x = data(shape, "f32", seed) * 30
    want = np.log(np.exp(x.astype(np.float64)).sum(axis=axes, keepdims=keepdims))
    got = layout_tensor(x, "f32", view=view).logsumexp(axes, keepdims)
    assert_within_ulp(got.to_numpy(), want, 4)


def test_logsumexp_is_stable_at_the_edges():
    x = np.array([[1000.0, 0.0], [-1000.0, -1000.0], [np.inf, 1.0], [-np.inf, -np.inf], [np.nan, 1.0]], np.float32)
    got = Tensor(x).logsumexp(axis=1).to_numpy()
    np.testing.assert_allclose(got, [1000.0, -1000.0 + np.log(2.0), np.inf, -np.inf, np.nan], rtol=1e-7)
    assert Tensor(np.zeros((2, 0), np.float32)).logsumexp(1).to_numpy().tolist() == [-np.inf, -np.inf]


@pytest.mark.parametrize("axis,keepdims", [(None, False), (1, True), ((0, 2), False), (-1, False)])
def test_statistics_gradients(axis, keepdims):
    x = np.random.default_rng(8).standard_normal((3, 4, 2)).astype(np.float32)
    for ddof in (0, 1):
        check_gradients(lambda t: t.var(axis, keepdims, ddof),
                        lambda a: np.var(a, axis=axis, keepdims=keepdims, ddof=ddof), [x])
        check_gradients(lambda t: t.std(axis, keepdims, ddof),
                        lambda a: np.std(a, axis=axis, keepdims=keepdims, ddof=ddof), [x])

    def lse(a):
        m = np.max(a, axis=axis, keepdims=True)
        r = m + np.log(np.exp(a - m).sum(axis=axis, keepdims=True))
        return r if keepdims else np.squeeze(r, axis=axis)

    check_gradients(lambda t: t.logsumexp(axis, keepdims), lse, [x])


def test_logsumexp_gradient_is_the_softmax():
    x = np.random.default_rng(2).standard_normal((4, 6)).astype(np.float32) * 50
    t = Tensor(x, requires_grad=True)
    t.logsumexp(dim=-1).backward()
    np.testing.assert_allclose(t.grad(), nn.functional.softmax(Tensor(x)).to_numpy(), rtol=1e-6, atol=1e-7)
    Tensor.clear_graph()


@pytest.mark.filterwarnings("ignore:Degrees of freedom")
def test_var_of_too_few_elements_follows_numpy():
    with np.errstate(divide="ignore", invalid="ignore"):
        for x, ddof in (([1.0, 2.0, 3.0], 3), ([1.0, 1.0], 2), ([1.0, 2.0], 5), ([], 0)):
            np.testing.assert_array_equal(Tensor(x).var(ddof=ddof).to_numpy(), np.var(np.float32(x), ddof=ddof))


@pytest.mark.parametrize("call,kind,message", [
    (lambda: Tensor([True], dtype="bool").var(), TypeError, "Tensor Dtype not supported for this operation: var"),
    (lambda: Tensor([True], dtype="bool").std(), TypeError, "Tensor Dtype not supported for this operation: std"),
    (lambda: Tensor([True], dtype="bool").logsumexp(), TypeError,
     "Tensor Dtype not supported for this operation: logsumexp"),
    (lambda: Tensor([[1.0]]).var(axis=(0, -2)), ValueError, "Duplicate axis in var: axis 0 is given more than once"),
    (lambda: Tensor([1.0]).std(3), IndexError, "Dimension out of range: cannot reduce axis 3 of a tensor with 1 dimensions"),
    (lambda: Tensor([1.0]).var(ddof="1"), TypeError, "must be real number, not str"),
    (lambda: Tensor([1.0]).var(dtype=np.float64), TypeError,
     "var(): dtype must be None (the result has the tensor's element type)"),
    (lambda: Tensor([1.0]).logsumexp(keepdims=True, keepdim=True), TypeError,
     "logsumexp() got values for both 'keepdims' and its alias 'keepdim'; pass one"),
])
def test_statistics_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message


def test_numpy_functions_call_the_methods():
    x = np.random.default_rng(0).standard_normal((3, 5)).astype(np.float32)
    t = Tensor(x)
    assert_within_ulp(np.var(t, axis=1, ddof=1).to_numpy(), np.var(x.astype(np.float64), axis=1, ddof=1), 2)
    assert_within_ulp(np.std(t).to_numpy(), np.std(x.astype(np.float64)), 2)
    np.testing.assert_array_equal(np.argmax(t, axis=0), np.argmax(x, axis=0))
    assert np.argmin(t) == np.argmin(x)


# ---- aliases and the recording rule --------------------------------------------------------


def test_dim_and_keepdim_aliases():
    x = np.random.default_rng(0).standard_normal((3, 4)).astype(np.float32)
    t = Tensor(x)
    for name in ("var", "std", "logsumexp"):
        assert_tensor_equal(getattr(t, name)(dim=1, keepdim=True), getattr(t, name)(axis=1, keepdims=True).to_numpy())
    for name in ("argmax", "argmin"):
        np.testing.assert_array_equal(getattr(t, name)(dim=0, keepdim=True), getattr(np, name)(x, 0, keepdims=True))


def test_nothing_is_recorded_under_no_grad():
    x = Tensor([[1.0, -2.0], [3.0, 0.5]], requires_grad=True)
    c = Tensor([[True, False], [False, True]], dtype="bool")
    ops = [lambda: nc.where(c, x, 0.0), lambda: nc.maximum(x, x), lambda: nc.minimum(2.0, x),
           lambda: x.clip(0, 1), lambda: x.var(), lambda: x.std(1), lambda: x.logsumexp(0)]
    for op in ops:
        assert op().requires_grad
    with Tensor.no_grad():
        for op in ops:
            assert not op().requires_grad
    assert not nc.where(c, Tensor([1.0]), Tensor([2.0])).requires_grad
    Tensor.clear_graph()


def test_module_functions_are_listed():
    for name in ("where", "maximum", "minimum"):
        assert name in nc.__all__
        assert getattr(nc, name).__module__ == "norva_core"


# ---- PyTorch -------------------------------------------------------------------------------


def test_gradients_match_pytorch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(9)
    x = rng.standard_normal((3, 5)).astype(np.float32)
    y = rng.standard_normal((5,)).astype(np.float32)
    y[1] = x[0, 1]  # a tie
    c = rng.random((3, 5)) < 0.5
    cases = [
        (lambda a, b: nc.where(Tensor(c, dtype="bool"), a, b), lambda a, b: torch.where(torch.from_numpy(c), a, b)),
        (nc.maximum, torch.maximum),
        (nc.minimum, torch.minimum),
        (lambda a, b: a.clip(-0.5, 0.5) * b, lambda a, b: a.clamp(-0.5, 0.5) * b),
        (lambda a, b: a.var(1, ddof=1) * b[:3], lambda a, b: a.var(1, correction=1) * b[:3]),
        (lambda a, b: a.std(0) * b, lambda a, b: a.std(0, correction=0) * b),
        (lambda a, b: a.logsumexp(1) * b[:3], lambda a, b: a.logsumexp(1) * b[:3]),
    ]
    for ours, theirs in cases:
        a, b = Tensor(x, requires_grad=True), Tensor(y, requires_grad=True)
        ours(a, b).sum().backward()
        ta, tb = (torch.tensor(v, requires_grad=True) for v in (x, y))
        theirs(ta, tb).sum().backward()
        np.testing.assert_allclose(a.grad(), ta.grad.numpy(), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(b.grad(), tb.grad.numpy(), rtol=1e-5, atol=1e-6)
        Tensor.clear_graph()


def test_values_match_pytorch():
    torch = pytest.importorskip("torch")
    x = np.random.default_rng(10).standard_normal((4, 7)).astype(np.float32)
    t, tt = Tensor(x), torch.from_numpy(x)
    np.testing.assert_array_equal(t.argmax(dim=1), tt.argmax(dim=1).numpy())
    np.testing.assert_allclose(t.var(1).to_numpy(), tt.var(1, correction=0).numpy(), rtol=1e-6)
    np.testing.assert_allclose(t.logsumexp(0).to_numpy(), tt.logsumexp(0).numpy(), rtol=1e-6)
    np.testing.assert_array_equal(nc.maximum(t, 0.0).to_numpy(), torch.clamp_min(tt, 0.0).numpy())


def test_a_failed_operation_records_nothing():
    nt = pytest.importorskip("_norva_testing")
    x = Tensor([[1.0, 2.0]], requires_grad=True)
    failing = [lambda: nc.where(Tensor([True, False, True], dtype="bool"), x, 0.0),
               lambda: nc.where(Tensor([True], dtype="bool"), x, Tensor([1.0], dtype="f16")),
               lambda: nc.maximum(x, Tensor([1.0, 2.0, 3.0])), lambda: nc.minimum(x, Tensor([1.0], dtype="bf16")),
               lambda: x.var(axis=(1, 1)), lambda: x.std(5), lambda: x.logsumexp(axis=-3)]
    for op in failing:
        before = nt.tape_size()
        with pytest.raises((ValueError, RuntimeError, IndexError)):
            op()
        assert nt.tape_size() == before
    Tensor.clear_graph()
