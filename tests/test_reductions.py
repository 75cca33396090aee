"""Reductions: sum, mean, max, min over chosen axes (values against NumPy, accumulation accuracy,
16-bit rounding, memory layouts, empty reductions, errors), any and all of bool tensors, NumPy's
functions that forward to these methods, and the gradients of the differentiable ones."""

from __future__ import annotations

import itertools
import zlib

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from helpers import (FLOAT_DTYPES, NP_DTYPE, assert_tensor_equal, assert_values_equal, element_arrays,
                     layout_tensor, permutations_of)
from norva_core import Tensor

OPS = ("sum", "mean", "max", "min")


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


# ---- references ------------------------------------------------------------------------------


def exact_values(rng, shape, dtype):
    """Multiples of 1/64 below 16 in magnitude: representable in every float type, and every
    binary32 partial sum of a few thousand of them is exact, so the order of the additions cannot
    matter and a sum or mean is checked bit for bit."""
    limit = 2**10 if dtype != "bf16" else 2**8
    return (rng.integers(-limit + 1, limit, shape) / 64).astype(np.float32).astype(NP_DTYPE[dtype])


def sum_ref(x, axis, keepdims, dtype, mean=False):
    """The float64 sum (exact for exact_values), then the binary32 mean, rounded once."""
    s = np.sum(np.asarray(x, np.float64), axis=axis, keepdims=keepdims).astype(np.float32)
    if mean:
        count = np.float32(np.prod([x.shape[a] for a in normalized(axis, x.ndim)], dtype=np.int64))
        with np.errstate(invalid="ignore", divide="ignore"):
            s = s / count
    return np.asarray(s).astype(NP_DTYPE[dtype])


def extremum_ref(x, axis, keepdims, op):
    """np.max / np.min over float64 values in which -0 is a tiny negative number, so that -0 orders
    below +0 (NumPy's own choice between equal zeros depends on its loop order); NaN propagates."""
    v = np.asarray(x, np.float32).astype(np.float64)
    neg_zero = (v == 0) & np.signbit(v)
    v = np.where(neg_zero, -1e-300, v)
    r = np.asarray(getattr(np, op)(v, axis=axis, keepdims=keepdims))
    r = np.where(r == -1e-300, -0.0, r)
    return r.astype(np.float32).astype(x.dtype)


def normalized(axis, ndim):
    if axis is None:
        return tuple(range(ndim))
    axes = axis if isinstance(axis, tuple) else (axis,)
    return tuple(a % ndim for a in axes)


def reference(op, x, axis, keepdims, dtype):
    if op in ("sum", "mean"):
        return sum_ref(x, axis, keepdims, dtype, mean=op == "mean")
    return extremum_ref(x, axis, keepdims, op)


AXES_3D = [None, 0, 1, 2, -1, -3, (0, 2), (2, 0), (1, 2), (0, 1, 2), ()]


# ---- values ----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("axis", AXES_3D, ids=str)
@pytest.mark.parametrize("keepdims", [False, True])
@pytest.mark.parametrize("perm", [(0, 1, 2), (2, 1, 0), (1, 0, 2)], ids=str)
def test_values_match_numpy(dtype, op, axis, keepdims, perm):
    rng = np.random.default_rng(zlib.crc32(f"{dtype} {op} {axis}".encode()))
    x = exact_values(rng, (3, 40, 5), dtype)
    t = layout_tensor(x, dtype, perm)
    assert_tensor_equal(getattr(t, op)(axis=axis, keepdims=keepdims), reference(op, x, axis, keepdims, dtype),
                        dtype)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("shape,axis", [((4096, 3), 0), ((3, 4096), 1), ((70, 80, 3), (0, 1)), ((64, 64), None),
                                        ((5, 3000), 0), ((2, 3, 1100), (0, 2))])
def test_long_runs_and_many_rows(dtype, op, shape, axis):
    """Runs longer than the pairwise leaves and more rows than the row walk's blocks, both walks."""
    x = exact_values(np.random.default_rng(1), shape, dtype)
    for perm in itertools.permutations(range(len(shape))):
        t = layout_tensor(x, dtype, perm)
        assert_tensor_equal(getattr(t, op)(axis), reference(op, x, axis, False, dtype), dtype)


@settings(max_examples=200)
@given(data=st.data())
def test_random_shapes_layouts_and_axes(data):
    dtype = data.draw(st.sampled_from(FLOAT_DTYPES), label="dtype")
    shape = data.draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=6), label="shape")
    x = exact_values(np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed")), shape, dtype)
    perm = data.draw(permutations_of(len(shape)), label="perm")
    axis = data.draw(st.one_of(st.none(), st.lists(st.integers(0, max(len(shape) - 1, 0)), unique=True,
                                                   max_size=len(shape)).map(tuple)), label="axis")
    if axis is not None and len(shape) == 0:
        axis = ()
    keepdims = data.draw(st.booleans(), label="keepdims")
    t = layout_tensor(x, dtype, perm)
    for op in OPS:
        reduced = normalized(axis, len(shape))
        if op in ("max", "min") and any(shape[a] == 0 for a in reduced):
            # A reduced axis of extent 0 is refused even when the result is empty, as NumPy does.
            with pytest.raises(ValueError):
                getattr(t, op)(axis, keepdims)
            continue
        assert_tensor_equal(getattr(t, op)(axis, keepdims), reference(op, x, axis, keepdims, dtype), dtype)


@settings(max_examples=150)
@given(data=st.data())
def test_extrema_of_any_encoding(data):
    """Every encoding, NaN payloads, infinities, subnormals and both zeros included: max and min are
    exact, NaN wins, and -0 orders below +0 whatever the order of the elements."""
    dtype = data.draw(st.sampled_from(FLOAT_DTYPES), label="dtype")
    shape = data.draw(hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=5), label="shape")
    x = data.draw(element_arrays(dtype, shape), label="x")
    perm = data.draw(permutations_of(len(shape)), label="perm")
    axis = data.draw(st.integers(-len(shape), len(shape) - 1), label="axis")
    t = layout_tensor(x, dtype, perm)
    for op in ("max", "min"):
        assert_tensor_equal(getattr(t, op)(axis), extremum_ref(x, axis, False, op), dtype)
        assert_tensor_equal(getattr(t, op)(), extremum_ref(x, None, False, op), dtype)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_signed_zeros_nan_and_infinity(dtype):
    def r(op, values):
        return getattr(Tensor(np.array(values, np.float32), dtype=dtype), op)().to_numpy().astype(np.float32)

    for values in ([-0.0, 0.0], [0.0, -0.0]):
        assert not np.signbit(r("max", values)) and np.signbit(r("min", values))
    assert np.signbit(r("sum", [-0.0, -0.0])) and not np.signbit(r("sum", [-0.0, 0.0]))
    assert np.signbit(r("mean", [-0.0]))
    assert np.isnan(r("max", [1.0, np.nan, 2.0])) and np.isnan(r("min", [np.nan, -np.inf]))
    assert np.isnan(r("sum", [np.inf, -np.inf])) and r("sum", [np.inf, 1.0]) == np.inf
    assert r("max", [-np.inf, -np.inf]) == -np.inf


# ---- accuracy --------------------------------------------------------------------------------


def test_sum_of_sixteen_million_ones_is_exact():
    # Adding ones one at a time in binary32 stops at 2^24; the pairwise sum does not.
    n = 2**24 + 2**22 + 6  # representable: above 2^24 the binary32 numbers are the even integers
    assert Tensor(np.ones(n, np.float32)).sum().to_numpy().item() == n
    assert Tensor(np.ones(n, np.float32)).mean().to_numpy().item() == 1.0
    column = Tensor(np.ones((n // 4, 4), np.float32)).sum(axis=0).to_numpy()
    np.testing.assert_array_equal(column, np.full(4, n // 4, np.float32))


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
@pytest.mark.parametrize("layout", ["contiguous", "strided", "rows"])
def test_16bit_sum_of_4096_values_rounds_once(dtype, layout):
    """The binary32 sum (exact here, so its order cannot matter) rounded once: adding in the 16-bit
    type would lose the small values next to the large ones."""
    rng = np.random.default_rng(3)
    x = np.concatenate([[2048.0], rng.integers(1, 8, 4095) / 8]).astype(np.float32)
    rng.shuffle(x)
    x = x.astype(NP_DTYPE[dtype])
    expected = np.float32(x.astype(np.float64).sum()).astype(NP_DTYPE[dtype])
    if layout == "contiguous":
        t, axis = Tensor(x, dtype=dtype), None
    elif layout == "strided":
        t, axis = Tensor(np.stack([x, x]).T.copy(), dtype=dtype).transpose(0, 1), 1  # [2, 4096], column-major
    else:
        t, axis = Tensor(np.stack([x, x]).T.copy(), dtype=dtype), 0  # rows of 2 added 4096 times
    got = t.sum(axis=axis).to_numpy().reshape(-1)
    assert (got == expected).all(), (got, expected)
    mean = np.float32(np.float32(x.astype(np.float64).sum()) / np.float32(4096)).astype(NP_DTYPE[dtype])
    assert (t.mean(axis=axis).to_numpy().reshape(-1) == mean).all()


def test_float32_sum_is_accurate_for_random_values():
    rng = np.random.default_rng(5)
    x = rng.standard_normal(3_000_001).astype(np.float32) + np.float32(100)
    exact = x.astype(np.float64).sum()
    got = float(Tensor(x).sum().to_numpy())
    # Pairwise summation keeps the error near a few ulps of the result (sequential: thousands).
    assert abs(got - exact) <= 8 * np.spacing(np.float32(exact))
    rows = x[:3_000_000].reshape(60_000, 50)
    got_rows = Tensor(rows).sum(axis=0).to_numpy().astype(np.float64)
    exact_rows = rows.astype(np.float64).sum(axis=0)
    assert np.all(np.abs(got_rows - exact_rows) <= 8 * np.spacing(exact_rows.astype(np.float32)))


# ---- shapes and empty reductions -------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_empty_reductions(dtype):
    z = Tensor(np.zeros((0, 3), np.float32), dtype=dtype)
    assert_tensor_equal(z.sum(), np.zeros((), NP_DTYPE[dtype]), dtype)
    assert_tensor_equal(z.sum(axis=0), np.zeros(3, NP_DTYPE[dtype]), dtype)
    assert_tensor_equal(z.mean(axis=0), np.full(3, np.nan, NP_DTYPE[dtype]), dtype)
    assert_tensor_equal(z.max(axis=1), np.zeros(0, NP_DTYPE[dtype]), dtype)  # nothing to reduce into
    for op in ("max", "min"):
        for axis in (None, 0):
            with pytest.raises(ValueError) as e:
                getattr(z, op)(axis=axis)
            assert str(e.value) == f"Cannot take the {op} of no elements: the reduced axes of a tensor of shape [0, 3] hold none"


@pytest.mark.parametrize("op", OPS)
def test_zero_dimensional_and_results_are_fresh(op):
    t = Tensor(2.5)
    r = getattr(t, op)()
    assert r.shape == [] and r.to_numpy().item() == 2.5
    assert getattr(t, op)(axis=()).shape == []
    m = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3)).transpose(0, 1)
    assert getattr(m, op)(axis=0).strides == [1]
    assert getattr(m, op)(axis=1, keepdims=True).strides == [1, 1]
    assert getattr(m, op)(axis=(), keepdims=True).shape == [3, 2]


# ---- any and all -----------------------------------------------------------------------------


@settings(max_examples=100)
@given(data=st.data())
def test_any_and_all_match_numpy(data):
    shape = data.draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5), label="shape")
    sparse = data.draw(st.booleans(), label="mostly false")
    x = data.draw(hnp.arrays(np.bool_, shape, elements=st.sampled_from([False] * 6 + [True] if sparse else [True, False])))
    perm = data.draw(permutations_of(len(shape)), label="perm")
    axis = data.draw(st.one_of(st.none(), st.lists(st.integers(-len(shape), len(shape) - 1), max_size=len(shape))
                               .filter(lambda a: len({i % max(len(shape), 1) for i in a}) == len(a)).map(tuple))
                     if shape else st.just(None), label="axis")
    keepdims = data.draw(st.booleans(), label="keepdims")
    t = layout_tensor(x, "bool", perm)
    for op in ("any", "all"):
        r = getattr(t, op)(axis=axis, keepdims=keepdims)
        assert not r.requires_grad
        assert_tensor_equal(r, getattr(np, op)(x, axis=axis, keepdims=keepdims), "bool")


# ---- errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize("op", OPS)
def test_bool_tensor_in_float_reduction(op):
    with pytest.raises(TypeError) as e:
        getattr(Tensor([True], dtype="bool"), op)()
    assert str(e.value) == f"Tensor Dtype not supported for this operation: {op}"


@pytest.mark.parametrize("op", ["any", "all"])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_float_tensor_in_logical_reduction(op, dtype):
    with pytest.raises(TypeError) as e:
        getattr(Tensor([1.0], dtype=dtype), op)()
    assert str(e.value) == f"Tensor Dtype not supported for this operation: {op}"


@pytest.mark.parametrize("op", OPS + ("any", "all"))
@pytest.mark.parametrize("axis,kind,message", [
    (2, IndexError, "Dimension out of range: cannot reduce axis 2 of a tensor with 2 dimensions"),
    (-3, IndexError, "Dimension out of range: cannot reduce axis -3 of a tensor with 2 dimensions"),
    ((0, 5), IndexError, "Dimension out of range: cannot reduce axis 5 of a tensor with 2 dimensions"),
    ((1, -1), ValueError, "Duplicate axis in {op}: axis 1 is given more than once"),
    ((0, 0), ValueError, "Duplicate axis in {op}: axis 0 is given more than once"),
])
def test_axis_errors(op, axis, kind, message):
    t = Tensor(np.zeros((2, 3)), dtype="bool" if op in ("any", "all") else "f32")
    with pytest.raises(kind) as e:
        getattr(t, op)(axis=axis)
    assert str(e.value) == message.format(op=op)


@pytest.mark.parametrize("axis,kind", [("0", TypeError), (1.0, TypeError), (True, TypeError), ([0, "a"], TypeError),
                                       (2**70, OverflowError)])
def test_axis_argument_types(axis, kind):
    with pytest.raises(kind) as e:
        Tensor(np.zeros((2, 3))).sum(axis=axis)
    assert "while processing 'axis'" in getattr(e.value, "__notes__", [])


def test_keepdims_and_argument_binding():
    t = Tensor(np.ones((2, 3)))
    assert t.sum(1, True).shape == [2, 1] and t.sum(keepdims=np.bool_(True)).shape == [1, 1]
    with pytest.raises(TypeError) as e:
        t.sum(keepdims=1)
    assert e.value.__notes__ == ["while processing 'keepdims'"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'where'"):
        t.max(where=True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'dtype'"):
        t.max(dtype=None)
    with pytest.raises(TypeError, match=r"takes 4 arguments but 5 were given"):
        t.sum(0, False, None, None, 1)


# ---- NumPy's functions forward to the methods ------------------------------------------------


@pytest.mark.parametrize("name", ["sum", "mean", "max", "min", "amax", "amin"])
@pytest.mark.parametrize("kwargs", [{}, {"axis": 1}, {"axis": (0, 1), "keepdims": True}, {"keepdims": True}])
def test_numpy_reductions_call_the_methods(name, kwargs):
    x = np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5
    r = getattr(np, name)(Tensor(x), **kwargs)
    assert type(r) is Tensor
    assert_tensor_equal(r, getattr(np, name)(x, **kwargs).astype(np.float32))


@pytest.mark.parametrize("name", ["any", "all"])
def test_numpy_logical_reductions_call_the_methods(name):
    x = np.array([[True, False], [True, True]])
    r = getattr(np, name)(Tensor(x, dtype="bool"), axis=0)
    assert_tensor_equal(r, getattr(np, name)(x, axis=0))


@pytest.mark.parametrize("call,message", [
    (lambda t: np.sum(t, dtype=np.float64), "sum(): dtype must be None (the result has the tensor's element type)"),
    (lambda t: np.mean(t, dtype=np.float32), "mean(): dtype must be None (the result has the tensor's element type)"),
    (lambda t: np.max(t, out=np.zeros(())), "max(): out must be None (tensors never change: use the returned tensor)"),
    (lambda t: np.sum(t, initial=1.0), "sum() got an unexpected keyword argument 'initial'"),
    (lambda t: np.min(t, where=np.ones(3, bool)), "min() got an unexpected keyword argument 'where'"),
])
def test_numpy_arguments_a_tensor_cannot_honour(call, message):
    with pytest.raises(TypeError) as e:
        call(Tensor([1.0, 2.0, 3.0]))
    assert str(e.value) == message


# ---- gradients -------------------------------------------------------------------------------


def spread(g, shape, axis, keepdims):
    """g (the gradient of a reduction's result) broadcast back to the operand's shape."""
    axes = normalized(axis, len(shape))
    if not keepdims:
        g = np.expand_dims(g, axes) if axes else g
    return np.broadcast_to(g, shape)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("op", ["sum", "mean"])
@pytest.mark.parametrize("axis", [None, 0, -1, (0, 2), ()], ids=str)
@pytest.mark.parametrize("keepdims", [False, True])
def test_sum_and_mean_gradients(dtype, op, axis, keepdims):
    rng = np.random.default_rng(7)
    shape = (3, 4, 5)
    x = exact_values(rng, shape, dtype)
    t = layout_tensor(x, dtype, (2, 0, 1), requires_grad=True)
    r = getattr(t, op)(axis=axis, keepdims=keepdims)
    cot = exact_values(rng, r.shape, dtype)
    (r * Tensor(cot, dtype=dtype)).backward()
    expected = spread(cot.astype(np.float32), shape, axis, keepdims)
    if op == "mean":
        count = np.float32(np.prod([shape[a] for a in normalized(axis, 3)], dtype=np.int64))
        expected = expected / count
    got = t.grad()
    assert got.shape == shape and got.dtype == NP_DTYPE[dtype]
    assert_values_equal(got, expected.astype(NP_DTYPE[dtype]))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("op", ["max", "min"])
def test_extremum_gradient_is_shared_among_ties(dtype, op):
    v = np.array([[1.0, 3.0, 3.0, 0.5], [2.0, 2.0, 2.0, -1.0], [np.nan, 4.0, np.nan, 0.0]], np.float32)
    if op == "min":
        v = -v
    t = Tensor(v, dtype=dtype, requires_grad=True)
    (getattr(t, op)(axis=1) * Tensor([6.0, 6.0, 5.0], dtype=dtype)).backward()
    # Row 0: two tied extrema get 3 each; row 1: three ties get 2 each; row 2: the NaN result is
    # shared by both NaN elements.
    expected = np.array([[0, 3, 3, 0], [2, 2, 2, 0], [2.5, 0, 2.5, 0]], np.float32)
    assert_values_equal(t.grad(), expected.astype(NP_DTYPE[dtype]))
    Tensor.clear_graph()
    t = Tensor(v[:2], dtype=dtype, requires_grad=True)
    getattr(t, op)().backward()  # the whole tensor: the two 3s of row 0 tie
    expected = np.array([[0, 0.5, 0.5, 0], [0, 0, 0, 0]], np.float32)
    assert_values_equal(t.grad(), expected.astype(NP_DTYPE[dtype]))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_extremum_gradient_of_three_ties_rounds_once(dtype):
    t = Tensor(np.array([1.0, 1.0, 1.0], np.float32), dtype=dtype, requires_grad=True)
    t.max().backward()
    assert_values_equal(t.grad(), np.full(3, np.float32(1) / np.float32(3), np.float32).astype(NP_DTYPE[dtype]))


@pytest.mark.parametrize("op", OPS)
def test_reductions_record_and_compose(op):
    x = Tensor(np.arange(12, dtype=np.float32).reshape(3, 4), requires_grad=True)
    r = getattr(x, op)(axis=0)
    assert r.requires_grad
    assert not getattr(Tensor(np.ones(3)), op)().requires_grad
    (getattr(r * 2.0, op)()).backward()  # a reduction of a reduction
    assert x.grad().shape == (3, 4)
    Tensor.clear_graph()
    with pytest.raises(RuntimeError, match="graph is gone"):
        getattr(x, op)()


@pytest.mark.parametrize("op", ["max", "min", "sum", "mean"])
def test_gradients_match_pytorch(op):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(11)
    for shape, axis, keepdims in [((4, 5, 6), (0, 2), False), ((7, 3), 1, True), ((2, 3, 4), None, False),
                                  ((6,), -1, False)]:
        Tensor.clear_graph()
        x = rng.standard_normal(shape).astype(np.float32)
        x.flat[::4] = 0.5  # ties
        t = Tensor(x, requires_grad=True)
        r = getattr(t, op)(axis=axis, keepdims=keepdims)
        cot = rng.standard_normal(r.shape).astype(np.float32)
        (r * Tensor(cot)).backward()
        tx = torch.tensor(x, dtype=torch.float64, requires_grad=True)
        dims = tuple(range(len(shape))) if axis is None else axis
        tr = {"sum": torch.sum, "mean": torch.mean, "max": torch.amax, "min": torch.amin}[op](tx, dim=dims,
                                                                                            keepdim=keepdims)
        (tr * torch.tensor(cot, dtype=torch.float64)).sum().backward()
        np.testing.assert_allclose(t.grad(), tx.grad.numpy(), rtol=1e-6, atol=1e-6)


# PyTorch's spellings: `dim` for `axis`, `keepdim` for `keepdims`, on every reduction and on the
# row functions; giving both spellings of one argument is refused rather than silently resolved.
@pytest.mark.parametrize("op", OPS + ("any", "all"))
def test_dim_and_keepdim_are_aliases(op):
    x = np.arange(24.0).reshape(2, 3, 4) % 5 - 2
    t = Tensor(x > 0, dtype="bool") if op in ("any", "all") else Tensor(x)
    for kw in ({"dim": 1}, {"dim": -1, "keepdim": True}, {"dim": (0, 2)}, {"axis": 1, "keepdim": True}):
        spelled = {{"dim": "axis", "keepdim": "keepdims"}.get(k, k): v for k, v in kw.items()}
        assert_tensor_equal(getattr(t, op)(**kw), getattr(t, op)(**spelled))
    for kw in ({"axis": 1, "dim": 1}, {"keepdims": True, "keepdim": True}):
        with pytest.raises(TypeError, match="alias"):
            getattr(t, op)(**kw)
    with pytest.raises(TypeError, match="multiple values for argument 'dim'"):
        getattr(t, op)(1, dim=1)


@pytest.mark.parametrize("fn", ["softmax", "log_softmax"])
def test_row_functions_take_dim(fn):
    from norva_core import nn
    t = Tensor(np.linspace(-3, 3, 12).reshape(3, 4))
    f = getattr(nn.functional, fn)
    assert_tensor_equal(f(t, dim=0), f(t, axis=0))
    with pytest.raises(TypeError, match="alias"):
        f(t, axis=0, dim=0)
