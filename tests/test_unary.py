"""The one-operand functions of the registry (tests/elementwise_registry.py): -t, abs(t), t ** p,
exp, log, sqrt, tanh, sigmoid, erf (methods) and relu, gelu, silu, softplus, leaky_relu
(nn.functional): values against float64 NumPy (C's math library) rounded to float32, the 16-bit
rule (the float32 result rounded once), layouts, strided views, errors and gradients (finite
differences in float64, PyTorch when it is installed)."""

from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import norva_core
from helpers import (BF16, NP_DTYPE, VIEWS, _view_slices, assert_values_equal, assert_within_ulp, bits, is_dense_block,
                     layout_tensor, permutations_of)
from elementwise_registry import CASES, GRAD_CASES, POWERS, REGISTRY, case_id, entry, pow64, sigmoid64
from norva_core import Tensor

F = norva_core.nn.functional
nt = pytest.importorskip("_norva_testing")


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


# name: (norva call, float64 oracle), every case of the registry but the powers (tested apart).
FUNCTIONS = {case_id(e, p): ((lambda t, e=e, p=p: e.call(t, p)), (lambda x, e=e, p=p: e.ref(x, p)))
             for e, p in CASES if e.name != "pow"}

EDGES = np.array([-np.inf, -1e30, -104.0, -90.0, -3.0, -1.0, -0.5, -1e-40, -0.0, 0.0, 1e-45, 1e-40,
                  1e-30, 2.0**-13, 0.5, 1.0, 2.0, 9.0, 10.0, 17.0, 88.7, 89.0, 1e30, np.inf, np.nan,
                  -np.nan], np.float32)


def probe_values(seed=0):
    rng = np.random.default_rng(seed)
    wide = rng.integers(0, 2**32, 20000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    return np.concatenate([EDGES, wide, rng.normal(0, 10, 5000).astype(np.float32),
                           rng.uniform(-2, 2, 5000).astype(np.float32)])


# ---- values ----

@pytest.mark.parametrize("name", FUNCTIONS)
def test_float32_values_within_one_ulp(name):
    call, oracle = FUNCTIONS[name]
    x = probe_values()
    with np.errstate(all="ignore"):
        want = oracle(x.astype(np.float64))
    assert_within_ulp(call(Tensor(x)).to_numpy(), want)


@pytest.mark.parametrize("p", POWERS)
def test_float32_powers_within_one_ulp(p):
    x = probe_values(1)
    assert_within_ulp((Tensor(x) ** p).to_numpy(), pow64(x, p))


@pytest.mark.parametrize("p", [0.5, 1.5, 2.7, -0.5])
def test_powers_follow_c_at_negative_zero_and_infinity(p):
    """powf's special cases, not sqrt's: (-0) ** 0.5 is +0 and (-inf) ** 0.5 is +inf."""
    x = np.array([-0.0, -np.inf, -1.0, np.inf, 0.0], np.float32)
    got = (Tensor(x) ** p).to_numpy()
    assert_values_equal(got, pow64(x, p).astype(np.float32))


def test_exponent_is_rounded_to_float32_like_every_number():
    x = Tensor(np.linspace(0.5, 3, 11, dtype=np.float32))
    assert_values_equal((x ** 0.1).to_numpy(), (x ** float(np.float32(0.1))).to_numpy())
    assert_values_equal((x ** 1e39).to_numpy(), (x ** math.inf).to_numpy())
    for p in (2, np.float64(2.0), np.int32(2)):
        assert_values_equal((x ** p).to_numpy(), (x * x).to_numpy())
    assert_values_equal((x ** True).to_numpy(), x.to_numpy())


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
@pytest.mark.parametrize("name", ["neg", "abs"])
def test_16bit_sign_operations_are_exact_on_every_encoding(dtype, name):
    call, oracle = FUNCTIONS[name]
    x = np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(NP_DTYPE[dtype])
    got = call(Tensor(x, dtype=dtype)).to_numpy()
    np.testing.assert_array_equal(bits(got), bits(oracle(x)))  # NaN payloads included


def sixteen_bit_cases():
    for name in FUNCTIONS:
        if name not in ("neg", "abs"):
            yield name, None
    for p in [0.0, 2.0, 3.0, -1.0, 0.5, 1.5, 2.7, -2.0]:
        yield "pow", p


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
@pytest.mark.parametrize("name,p", list(sixteen_bit_cases()))
def test_16bit_results_are_the_float32_result_rounded_once(dtype, name, p):
    """Every 16-bit encoding: widened exactly, the float32 function once, rounded once."""
    call = (lambda t: t ** p) if name == "pow" else FUNCTIONS[name][0]
    x = np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(NP_DTYPE[dtype])
    got = call(Tensor(x, dtype=dtype))
    assert got.dtype == dtype
    with np.errstate(over="ignore"):
        want = call(Tensor(x.astype(np.float32))).to_numpy().astype(NP_DTYPE[dtype])
    assert_values_equal(got.to_numpy(), want)


@pytest.mark.parametrize("name", list(FUNCTIONS) + ["pow"])
@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_results_keep_the_operands_layout(name, dtype):
    call = (lambda t: t ** 2.5) if name == "pow" else FUNCTIONS[name][0]
    values = np.linspace(0.25, 4, 24, dtype=np.float32).reshape(2, 3, 4)
    for perm in [(0, 1, 2), (2, 1, 0), (1, 0, 2)]:
        t = layout_tensor(values, dtype, perm)
        r = call(t)
        assert r.shape == t.shape and r.dtype == dtype and r.strides == t.strides
        want = call(Tensor(t.to_numpy(), dtype=dtype)).to_numpy()
        assert_values_equal(r.to_numpy(), want)


@pytest.mark.parametrize("view", [v for v in VIEWS if v is not None])
@pytest.mark.parametrize("name", list(FUNCTIONS) + ["pow"])
@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_views_with_gaps_and_negative_steps(name, dtype, view):
    """A basic-index view (stepped, reversed, mixed) of a tensor whose gaps hold NaN gives the
    values of its dense copy in a dense result; its gradient reaches the viewed tensor at the
    viewed positions only (0, not NaN, in the gaps)."""
    call = (lambda t: t ** 2.5) if name == "pow" else FUNCTIONS[name][0]
    values = np.linspace(0.25, 4, 24, dtype=np.float32).reshape(2, 3, 4)
    slices, big_shape = _view_slices(values.shape, view)
    big_values = np.full(big_shape, np.nan, np.float32)
    big_values[slices] = values
    cot = Tensor(np.arange(24, dtype=np.float32).reshape(2, 3, 4) / 8, dtype=dtype)
    for perm in [(0, 1, 2), (2, 1, 0)]:
        big = layout_tensor(big_values, dtype, perm, requires_grad=True)
        t = big[slices]
        r = call(t)
        assert r.shape == t.shape and r.dtype == dtype
        assert is_dense_block(r.shape, r.strides)
        copy = Tensor(t.to_numpy(), dtype=dtype, requires_grad=True)
        expected = call(copy)
        assert_values_equal(r.to_numpy(), expected.to_numpy())
        (r * cot).backward()
        (expected * cot).backward()
        want = np.zeros(big_shape, NP_DTYPE[dtype])
        want[slices] = copy.grad()
        assert_values_equal(big.grad(), want)
        Tensor.clear_graph()


@pytest.mark.parametrize("shape", [(), (0,), (3, 0), (1,), (1, 1, 5)])
def test_degenerate_shapes(shape):
    x = np.full(shape, 0.5, np.float32)
    for call, oracle in FUNCTIONS.values():
        r = call(Tensor(x))
        assert r.shape == list(shape)
        assert_within_ulp(r.to_numpy(), oracle(x.astype(np.float64)))


@st.composite
def views(draw):
    """A float32 buffer and a view into it: any shape, any non-zero or zero steps of either sign, an
    offset, all inside the buffer."""
    ndim = draw(st.integers(0, 4))
    shape = [draw(st.integers(0, 5)) for _ in range(ndim)]
    steps = [draw(st.integers(-7, 7)) for _ in range(ndim)]
    lo = sum(min(0, (e - 1) * s) for e, s in zip(shape, steps) if e)
    hi = sum(max(0, (e - 1) * s) for e, s in zip(shape, steps) if e)
    offset = -lo + draw(st.integers(0, 3))
    size = offset + hi + 1 + draw(st.integers(0, 3))
    buffer = draw(hnp.arrays(np.float32, size, elements=st.floats(-4, 4, width=32)))
    return buffer, offset, shape, steps


@settings(max_examples=200)
@given(views(), st.sampled_from(["exp", "neg", "tanh", "relu", "sqrt"]))
def test_maps_over_any_view(view, name):
    """Strided, reversed and broadcast operands: the values, and a dense result whose axes keep the
    operand's order (by decreasing step size); an operand that is one dense block keeps its
    strides."""
    buffer, offset, shape, steps = view
    values, strides = nt.unary_view(name, 0.0, buffer, offset, shape, steps)
    x = np.lib.stride_tricks.as_strided(buffer[offset:], shape, [s * 4 for s in steps]) if shape else \
        buffer[offset:offset + 1].reshape(())
    oracle = {"exp": np.exp, "neg": np.negative, "tanh": np.tanh, "relu": lambda v: np.maximum(v, 0),
              "sqrt": np.sqrt}[name]
    with np.errstate(all="ignore"):
        want = oracle(np.asarray(x, np.float64))
    if name == "relu":
        want = np.where(np.asarray(x) > 0, want, 0.0)
    assert_within_ulp(values, want)
    assert len(strides) == len(shape)
    numel = math.prod(shape)
    if numel == 0:
        return
    big = [i for i, e in enumerate(shape) if e > 1]
    # dense: the steps of the axes longer than 1, in increasing order, are the running products
    acc = 1
    for i in sorted(big, key=lambda i: strides[i]):
        assert strides[i] == acc, (shape, steps, strides)
        acc *= shape[i]
    for i in big:
        for j in big:
            if abs(steps[i]) > abs(steps[j]):
                assert strides[i] > strides[j], (shape, steps, strides)
    positive_dense = all(s > 0 for i, s in enumerate(steps) if shape[i] > 1)
    acc = 1
    for i in sorted(big, key=lambda i: steps[i]):
        positive_dense &= steps[i] == acc
        acc *= shape[i]
    if positive_dense:
        assert [strides[i] for i in big] == [steps[i] for i in big]


# ---- errors ----

BOOL_ERRORS = [((lambda t, e=e, p=p: e.call(t, p)), e.name) for e, p in CASES]


@pytest.mark.parametrize("call,name", BOOL_ERRORS, ids=[case_id(e, p) for e, p in CASES])
@pytest.mark.parametrize("requires_grad", [False, True])
def test_bool_tensors_are_refused_naming_the_operation(call, name, requires_grad):
    b = Tensor([True, False], dtype="bool", requires_grad=requires_grad)
    with pytest.raises(TypeError) as info:
        call(b)
    assert str(info.value) == f"Tensor Dtype not supported for this operation: {name}"


@pytest.mark.parametrize("fn", [F.sigmoid, F.tanh, F.relu, F.gelu, F.silu, F.softplus, F.leaky_relu])
@pytest.mark.parametrize("arg", [3.0, np.array([1.0]), [1.0], None])
def test_functional_forms_refuse_non_tensors(fn, arg):
    with pytest.raises(TypeError) as info:
        fn(arg)
    assert "while processing 'py_tensor'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("fn", [F.sigmoid, F.tanh])
def test_functional_forms_take_a_keyword_and_one_argument(fn):
    t = Tensor([-1.0, 2.0])
    assert_values_equal(fn(py_tensor=t).to_numpy(), fn(t).to_numpy())
    assert fn.__text_signature__ == "(py_tensor)"
    for bad in (lambda: fn(), lambda: fn(t, t), lambda: fn(tensor=t)):
        with pytest.raises(TypeError):
            bad()


# ---- recording and gradients ----

def derivative64(name, x, y, p=None):
    """The derivative in float64 from the input x and the result y (PyTorch's choices at the
    points where the formula is open: sign(0) = 0, p = 0 gives 0)."""
    with np.errstate(all="ignore"):
        return entry(name).derivative(x, y, p)


GRAD_CASES = [(e.name, p) for e, p in GRAD_CASES if e.label is None]
GRAD_IDS = [case_id(entry(name), p) for name, p in GRAD_CASES]


def call_of(name, p):
    return lambda t: entry(name).call(t, p)


def domain(name, p, rng, shape):
    """Inputs where the function is smooth and finite differences are meaningful."""
    x = rng.uniform(0.3, 2.0, shape) * rng.choice([-1.0, 1.0], shape)
    if entry(name).needs_positive(p):
        x = np.abs(x)
    return x.astype(np.float32)


@settings(max_examples=25)
@given(shape=hnp.array_shapes(min_dims=0, max_dims=3, max_side=4), seed=st.integers(0, 2**32 - 1),
       case=st.sampled_from(GRAD_CASES))
def test_gradients_match_finite_differences(shape, seed, case):
    name, p = case
    Tensor.clear_graph()
    rng = np.random.default_rng(seed)
    x = domain(name, p, rng, shape)
    cot = rng.uniform(-2, 2, shape).astype(np.float32)
    t = Tensor(x, requires_grad=True)
    r = call_of(name, p)(t)
    assert r.requires_grad
    (r * Tensor(cot)).backward()
    x64 = x.astype(np.float64)
    oracle = lambda v: entry(name).ref(v, p)  # noqa: E731
    h = 1e-6 * np.maximum(1.0, np.abs(x64))
    fd = (oracle(x64 + h) - oracle(x64 - h)) / (2 * h) * cot
    np.testing.assert_allclose(t.grad(), fd, rtol=2e-3, atol=2e-3 * max(1.0, float(np.max(np.abs(fd), initial=0))))


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("name,p", GRAD_CASES, ids=GRAD_IDS)
def test_gradients_in_every_float_type_are_the_derivative_rounded_once(dtype, name, p):
    """x and the cotangent as stored in the element type, the derivative row in float32 arithmetic,
    rounded once: within a rounding of the float64 formula (float32: within the row's own roundings,
    1 - y^2 among them)."""
    rng = np.random.default_rng(5)
    x = domain(name, p, rng, (4, 5)).astype(NP_DTYPE[dtype])
    cot = rng.uniform(-2, 2, (4, 5)).astype(np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype, requires_grad=True)
    r = call_of(name, p)(t)
    (r * Tensor(cot, dtype=dtype)).backward()
    g = t.grad()
    assert g.dtype == NP_DTYPE[dtype] and g.shape == x.shape
    x64 = x.astype(np.float64)
    want = derivative64(name, x64, r.to_numpy().astype(np.float64), p) * cot.astype(np.float64)
    eps = {"f32": entry(name).grad_eps32, "f16": 2.0**-9, "bf16": 2.0**-6}[dtype]
    np.testing.assert_allclose(g.astype(np.float64), want, rtol=eps, atol=eps * 1e-3)


def test_results_record_only_when_the_operand_requires_gradients():
    for call, _ in FUNCTIONS.values():
        assert call(Tensor([0.5])).requires_grad is False
        assert call(Tensor([0.5])).grad() is None
        assert call(Tensor([0.5], requires_grad=True)).requires_grad is True
    assert (Tensor([0.5]) ** 2).requires_grad is False


def test_a_failed_operation_leaves_the_graph_usable():
    x = Tensor([1.0, 2.0], requires_grad=True)
    b = Tensor([True], dtype="bool", requires_grad=True)
    with pytest.raises(TypeError):
        b.exp()
    (x.exp() * 2.0).backward()
    np.testing.assert_allclose(x.grad(), 2 * np.exp([1.0, 2.0]), rtol=1e-6)


def test_gradient_through_a_chain_of_functions():
    x64 = np.array([0.3, 1.7, 2.5])
    x = Tensor(x64.astype(np.float32), requires_grad=True)
    ((x.log() * 2.0).exp().sqrt().tanh().sigmoid()).backward()
    # d/dx sigmoid(tanh(sqrt(exp(2 log x)))) = sigmoid' tanh' * 1 (sqrt(x^2) = x)
    t = np.tanh(x64)
    s = sigmoid64(t)
    np.testing.assert_allclose(x.grad(), s * (1 - s) * (1 - t * t), rtol=1e-5)


EDGE_GRAD_INPUTS = np.array([-np.inf, -2.0, -0.0, 0.0, 1e-30, 0.5, 3.0, np.inf, np.nan], np.float32)


@pytest.mark.parametrize("name,p", GRAD_CASES, ids=GRAD_IDS)
def test_gradients_at_edge_values_match_pytorch(name, p):
    torch = pytest.importorskip("torch")
    torch_call = entry(name).torch(torch, p)
    call = call_of(name, p)
    x = EDGE_GRAD_INPUTS
    t = Tensor(x, requires_grad=True)
    call(t).backward()
    tt = torch.tensor(x, requires_grad=True)
    torch_call(tt).backward(torch.ones(len(x)))
    want = tt.grad.numpy().copy()
    if name == "relu":
        # The gradient passes where the input is above zero and is zero elsewhere, NaN included;
        # PyTorch zeroes it only where the input is <= 0, so it passes it at NaN.
        want[np.isnan(x)] = 0.0
    if name == "pow" and p in (0.5, 1.5):
        # PyTorch evaluates x ** 0.5 as sqrt (so (-0) ** 0.5 = -0, (-inf) ** 0.5 = NaN); the
        # derivative here uses powf's values at -0 and -inf, as the forward result does.
        keep = ~((x == -np.inf) | ((x == 0) & np.signbit(x)))
        got = t.grad()[keep]
        want = want[keep]
    elif entry(name).limits_at_inf:
        # PyTorch's formulas give NaN (0 * inf) at the infinities; here the limits (0 and 1).
        keep = ~np.isinf(x)
        got = t.grad()[keep]
        want = want[keep]
        np.testing.assert_array_equal(t.grad()[~keep], (x[~keep] > 0).astype(np.float32))
    else:
        got = t.grad()
    slack = 0.0
    if name in ("tanh", "sigmoid"):
        # Both derivatives are computed from the rounded output y (g (1 - y²), g y (1 - y)), and
        # the subtraction magnifies y's rounding where y nears ±1: at x = 3, 1 - y² is 0.0099 and
        # one ulp of y moves it by 1.2e-5 relative. Two results each within 1 ulp of the function
        # may differ by |d/dy| · 2 ulp(y), plus the product's rounding (half an ulp of a number
        # below 1, in each), beyond rtol. (At x = 3 the float64 derivative is 0.0098660372;
        # norva gives 0.0098659992, 1 - y² of its own y, and PyTorch 0.0098659815: the
        # difference is the formula's, and norva's value is the nearer.)
        x64 = x.astype(np.float64)
        y = (np.tanh(x64) if name == "tanh" else sigmoid64(x64)).astype(np.float32)
        slope = np.abs(2.0 * y if name == "tanh" else 1.0 - 2.0 * y)
        slack = np.nan_to_num(slope * 2 * np.spacing(np.abs(y)) + np.spacing(np.float32(0.5)))
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    finite = np.isfinite(want)
    np.testing.assert_array_equal(got[~finite], want[~finite])
    err = np.abs(got[finite].astype(np.float64) - want[finite])
    bound = 1e-6 * np.abs(want[finite].astype(np.float64)) + np.broadcast_to(slack, got.shape)[finite]
    assert np.all(err <= bound), (got, want, err, bound)
    np.testing.assert_array_equal(np.signbit(got[got == 0]), np.signbit(want[want == 0]))


@settings(max_examples=30)
@given(shape=hnp.array_shapes(min_dims=1, max_dims=3, max_side=4), seed=st.integers(0, 2**32 - 1),
       case=st.sampled_from(GRAD_CASES), dtype=st.sampled_from(["f32", "f16", "bf16"]))
def test_gradients_match_pytorch(shape, seed, case, dtype):
    torch = pytest.importorskip("torch")
    name, p = case
    Tensor.clear_graph()
    rng = np.random.default_rng(seed)
    x = domain(name, p, rng, shape).astype(NP_DTYPE[dtype])
    cot = rng.uniform(-2, 2, shape).astype(np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype, requires_grad=True)
    (call_of(name, p)(t) * Tensor(cot, dtype=dtype)).backward()
    torch_dtype = {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}[dtype]
    tt = torch.tensor(x.astype(np.float32)).to(torch_dtype).requires_grad_()
    torch_call = entry(name).torch(torch, p)
    (torch_call(tt) * torch.tensor(cot.astype(np.float32)).to(torch_dtype)).sum().backward()
    want = tt.grad.float().numpy()
    eps = {"f32": 1e-5, "f16": 4e-3, "bf16": 3e-2}[dtype]
    np.testing.assert_allclose(t.grad().astype(np.float32), want, rtol=eps, atol=eps)
