"""astype(dtype): conversion between the four element types, bit for bit against NumPy and
ml_dtypes (NaNs against the engine's conversion rules), the dtype argument, the kept layout, and
the gradients of casts between float types (the incoming gradient cast back, rounded once) against
finite differences in float64 and PyTorch."""

from __future__ import annotations

import itertools

import ml_dtypes
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import (
    ALL_DTYPES,
    FLOAT_DTYPES,
    NP_DTYPE,
    assert_tensor_equal,
    assert_values_equal,
    cast_reference,
    layout_tensor,
    single_operands,
)
from norva_core import Tensor

nt = pytest.importorskip("_norva_testing")

PAIRS = list(itertools.product(ALL_DTYPES, ALL_DTYPES))
FLOAT_PAIRS = list(itertools.product(FLOAT_DTYPES, FLOAT_DTYPES))
ALL16 = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16)


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


# ---- values ---------------------------------------------------------------------------------


@pytest.mark.parametrize("to", ALL_DTYPES)
@given(case=single_operands(dtypes=ALL_DTYPES))
def test_values_and_layout_match_numpy(case, to):
    """Any element type to any other, in any memory order: NumPy's / ml_dtypes' values, and the
    operand's shape and strides."""
    src, x, perm = case
    t = layout_tensor(x, src, perm)
    r = t.astype(to)
    assert_tensor_equal(r, cast_reference(x, to), dtype=to)
    assert r.strides == t.strides
    assert not r.requires_grad


@pytest.mark.parametrize("src", ["f16", "bf16"])
@pytest.mark.parametrize("to", ALL_DTYPES)
def test_every_16bit_encoding(src, to):
    x = ALL16.view(NP_DTYPE[src])
    assert_tensor_equal(Tensor(x, dtype=src).astype(to), cast_reference(x, to), dtype=to)


def f32_values(n: int, seed: int) -> np.ndarray:
    """Random binary32 encodings of every kind, plus the rounding boundaries of both 16-bit types
    (the values half-way between neighbours and one step to each side of them)."""
    rng = np.random.default_rng(seed)
    random = rng.integers(0, 1 << 32, n, dtype=np.uint64).astype(np.uint32)
    h16 = ALL16.view(np.float16)
    h16 = h16[np.isfinite(h16)].astype(np.float64)
    b16 = ALL16.view(ml_dtypes.bfloat16)
    b16 = b16[np.isfinite(b16)].astype(np.float64)
    halfway = []
    for values in (np.sort(h16), np.sort(b16)):
        mid = ((values[1:] + values[:-1]) / 2).astype(np.float32)
        halfway += [mid, np.nextafter(mid, np.float32(np.inf)), np.nextafter(mid, np.float32(-np.inf))]
    edges = np.array([65504, 65519, 65520, 65536, 2.0**-24, 2.0**-25, 2.0**-26, 3 * 2.0**-26,
                      1.00390625, 1.01171875, 3.4028235e38, 1e-45, 0.0, -0.0, np.inf, -np.inf],
                     np.float32)
    edges = np.concatenate([edges, -edges])
    return np.concatenate([random.view(np.float32), *halfway, edges])


@pytest.mark.parametrize("to", ALL_DTYPES)
def test_binary32_values_and_rounding_boundaries(to):
    x = f32_values(1 << 18, seed=1)
    assert_tensor_equal(Tensor(x).astype(to), cast_reference(x, to), dtype=to)


@pytest.mark.parametrize("src, to", PAIRS)
@pytest.mark.parametrize("n", [0, 1, 7, 15, 16, 17, 33, 1023, 1024, 1025, 2500])
def test_run_lengths(src, to, n):
    """Vector bodies, partial last vectors and the block boundaries of the 16-bit to 16-bit path."""
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) * 100).astype(np.float32)
    x[::3] = 0
    x = x.astype(NP_DTYPE[src])
    assert_tensor_equal(Tensor(x, dtype=src).astype(to), cast_reference(x, to), dtype=to)


@pytest.mark.parametrize("src, to", PAIRS)
@pytest.mark.parametrize("in_step, out_step", [(2, 1), (1, 3), (-1, 1), (3, -2), (-2, -1)])
def test_strided_runs(src, to, in_step, out_step):
    """The kernel on strided and reversed runs (views), through blocks of the gather path."""
    rng = np.random.default_rng(abs(in_step * 7 + out_step))
    n = 600  # more than two gather blocks
    x = (rng.standard_normal(n * abs(in_step)) * 50).astype(np.float32)
    x[::5] = 0
    x = x.astype(NP_DTYPE[src])
    got = nt.cast_strided(x, src, to, in_step, out_step)
    picked = x[::in_step] if in_step > 0 else x[::-1][::-in_step]
    written = got[::out_step] if out_step > 0 else got[::-1][::-out_step]
    assert_values_equal(written, cast_reference(picked, to))
    gaps = np.ones(got.shape, bool)
    gaps[::out_step] = False
    assert not got[gaps].astype(np.float32).any()  # elements between the written ones untouched


@pytest.mark.parametrize("src", FLOAT_DTYPES)
def test_float_to_bool(src):
    x = np.array([0.0, -0.0, np.nan, -np.nan, np.inf, -np.inf, 1e-40, -3.0, 2.0**-24], np.float32)
    got = Tensor(x.astype(NP_DTYPE[src]), dtype=src).astype("bool").to_numpy()
    # Non-zero is true: every NaN is, both zeros are not (1e-40 is not zero in binary32 and
    # bfloat16; it rounds to zero in float16 before the cast).
    expected = x.astype(NP_DTYPE[src]).astype(np.float32) != 0
    assert_values_equal(got, expected)
    assert got[:4].tolist() == [False, False, True, True]


@pytest.mark.parametrize("to", FLOAT_DTYPES)
def test_bool_to_float(to):
    got = Tensor([[True, False], [False, True]], dtype="bool").astype(to).to_numpy()
    assert_values_equal(got, np.array([[1, 0], [0, 1]], NP_DTYPE[to]))
    assert not np.signbit(got.astype(np.float32)).any()


@pytest.mark.parametrize("shape", [(), (0,), (3, 0, 2), (1,)])
@pytest.mark.parametrize("src, to", [("f32", "f16"), ("bf16", "f16"), ("bool", "bf16"), ("f16", "bool")])
def test_empty_and_zero_dimensional(shape, src, to):
    x = np.ones(shape, NP_DTYPE[src])
    r = Tensor(x, dtype=src).astype(to)
    assert r.shape == list(shape)
    assert r.strides == Tensor(x, dtype=src).strides
    assert_tensor_equal(r, cast_reference(x, to), dtype=to)


# ---- the dtype argument -----------------------------------------------------------------------


@pytest.mark.parametrize("dtype, expected", [
    ("f32", "f32"), ("float32", "f32"), (np.float32, "f32"), (np.dtype("float32"), "f32"), (None, "f32"),
    ("f16", "f16"), ("float16", "f16"), (np.float16, "f16"), (np.dtype(np.float16), "f16"),
    ("bf16", "bf16"), ("bfloat16", "bf16"), (ml_dtypes.bfloat16, "bf16"), (np.dtype(ml_dtypes.bfloat16), "bf16"),
    ("bool", "bool"), (bool, "bool"), (np.bool_, "bool"),
])
def test_dtype_argument_is_read_like_the_constructors(dtype, expected):
    t = Tensor([1.5, 0.0])
    assert t.astype(dtype).dtype == expected
    assert t.astype(dtype=dtype).dtype == expected
    assert Tensor([1.5, 0.0], dtype=dtype).dtype == expected


@pytest.mark.parametrize("dtype, shown", [("float64", "float64"), ("Float32", "Float32"), (float, "float"),
                                          (np.int32, "int32"), ("", "")])
def test_unknown_dtype_is_refused_like_the_constructor(dtype, shown):
    with pytest.raises(ValueError) as got:
        Tensor([1.0], requires_grad=True).astype(dtype)
    assert str(got.value) == f"Unsupported or invalid data type: '{shown}'"
    with pytest.raises(ValueError) as constructed:
        Tensor([1.0], dtype=dtype)
    assert str(constructed.value) == str(got.value)


def test_numpy_errors_of_the_dtype_resolution_propagate():
    # An object without __name__ that numpy.dtype cannot read: NumPy's own TypeError.
    with pytest.raises(TypeError):
        Tensor([1.0]).astype(object())


class NameRaises:
    """A dtype argument whose __name__ raises the exception it was given."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def __name__(self):
        raise self.exc


class DtypeRaises:
    """No __name__; its NumPy data type protocol (the dtype attribute) raises."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def dtype(self):
        raise self.exc


DTYPE_PATHS = {"astype": lambda d: Tensor([1.0], requires_grad=True).astype(d),
               "astype-keyword": lambda d: Tensor([1.0]).astype(dtype=d),
               "constructor": lambda d: Tensor([1.0], dtype=d)}


@pytest.mark.parametrize("path", list(DTYPE_PATHS))
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(2), MemoryError(), RuntimeError("boom"),
                                 TypeError("own"), RecursionError()], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("holder", [NameRaises, DtypeRaises])
def test_exceptions_while_the_dtype_is_resolved_propagate(holder, exc, path):
    """Only "not a dtype" becomes the library's (or NumPy's) refusal; anything else raised while
    the argument is read comes through as the very exception."""
    with pytest.raises(BaseException) as info:
        DTYPE_PATHS[path](holder(exc))
    assert info.value is exc or info.value.__context__ is exc or info.value.__cause__ is exc, repr(info.value)
    assert type(info.value) is type(exc), repr(info.value)


@pytest.mark.parametrize("path", list(DTYPE_PATHS))
@pytest.mark.parametrize("dtype, numpy_reads", [(b"f16", "float128"), (b"f8", "float64"), (b"i4", "int32"),
                                                ("<f8".encode(), "float64")], ids=repr)
def test_numpy_readings_name_what_was_passed(dtype, numpy_reads, path):
    with pytest.raises(ValueError) as info:
        DTYPE_PATHS[path](dtype)
    assert str(info.value) == (f"Unsupported or invalid data type: {dtype!r} (NumPy reads it as "
                               f"'{numpy_reads}'); use one of 'f32', 'f16', 'bf16', 'bool'")


def test_numpy_readings_that_are_accepted():
    assert Tensor([1.0]).astype(b"f2").dtype == "f16"
    assert Tensor([1.0], dtype=b"?").dtype == "bool"


@pytest.mark.parametrize("call", [lambda t: t.astype(), lambda t: t.astype("f16", "f32"),
                                  lambda t: t.astype(type="f16")])
def test_argument_binding(call):
    with pytest.raises(TypeError, match="astype"):
        call(Tensor([1.0]))


# ---- graph and storage ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_cast_to_own_type_shares_the_storage(dtype):
    t = nt.Tensor(np.arange(6).reshape(2, 3), dtype=dtype).transpose(0, 1)
    same = t.astype(dtype)
    assert nt.shares_storage(t, same)
    assert same.strides == t.strides and same.dtype == dtype
    assert not same.requires_grad
    assert not nt.shares_storage(t, t.astype("bool" if dtype != "bool" else "f32"))


def tape_growth(op):
    before = nt.tape_size()
    result = op()
    return result, nt.tape_size() - before


@pytest.mark.parametrize("src, to", PAIRS)
def test_recording(src, to):
    """Casts between float types record one node (to the own type as well); casts to or from bool
    record nothing and their results do not require gradients, whatever the operand."""
    x = nt.Tensor([1.0, 0.0, -2.5], dtype=src, requires_grad=True)
    r, pushed = tape_growth(lambda: x.astype(to))
    differentiable = src != "bool" and to != "bool"
    assert r.requires_grad == differentiable
    assert pushed == (1 if differentiable else 0)
    plain = nt.Tensor([1.0], dtype=src)
    r, pushed = tape_growth(lambda: plain.astype(to))
    assert not r.requires_grad and pushed == 0


def test_no_node_for_a_cast_to_bool_of_a_recorded_tensor():
    x = Tensor([1.0, 0.0, -2.0], requires_grad=True)
    mask = x.astype("bool")
    assert not mask.requires_grad and mask.grad() is None
    y = x * mask.astype("f32")  # a constant: gradients do not flow through the mask
    y.backward()
    np.testing.assert_array_equal(x.grad(), [1.0, 0.0, 1.0])


def test_stale_operand_is_refused_only_when_the_cast_records():
    old = Tensor([1.0, 2.0], requires_grad=True)
    Tensor.clear_graph()
    with pytest.raises(RuntimeError, match="graph is gone"):
        old.astype("f16")
    assert old.astype("bool").to_numpy().tolist() == [True, True]


# ---- gradients ------------------------------------------------------------------------------


@pytest.mark.parametrize("src, to", FLOAT_PAIRS)
def test_gradient_is_the_incoming_gradient_cast_back(src, to):
    """y = x.astype(to), differentiated with a random cotangent: x's gradient is the cotangent
    cast back to x's element type, rounded once (bit for bit)."""
    rng = np.random.default_rng(7)
    x = Tensor(rng.standard_normal((3, 4)).astype(NP_DTYPE[src]), dtype=src, requires_grad=True)
    cot = (rng.standard_normal((3, 4)) * 1000).astype(np.float32)
    cot[0, :3] = [65519, 1e-7, 1.00390625]  # rounding boundaries of the narrow types
    cot = cot.astype(NP_DTYPE[to])
    y = x.astype(to)
    (y * Tensor(cot, dtype=to)).backward()
    assert_values_equal(y.grad(), cot)
    assert_values_equal(x.grad(), cast_reference(cot, src))


def eighths(rng, shape):
    """Values exactly representable in every float type, whose products stay exact."""
    return np.asarray(rng.integers(-16, 17, shape) / 8, np.float32)


CHAIN_SHAPES = [((3, 4), (3, 4)), ((2, 3), (3,)), ((), ())]


@pytest.mark.parametrize("src, to", FLOAT_PAIRS)
@pytest.mark.parametrize("sx, sw", CHAIN_SHAPES)
def test_chain_gradient_matches_finite_differences(src, to, sx, sw):
    """Finite differences in float64 of the chain with exact casts; the test values make every
    rounding of the chain exact, so the comparison is tight."""
    rng = np.random.default_rng(3)
    x, w, cot = eighths(rng, sx), eighths(rng, sw), eighths(rng, sx)
    leaf = Tensor(x.astype(NP_DTYPE[src]), dtype=src, requires_grad=True)
    root = ((leaf.astype(to) * Tensor(w.astype(NP_DTYPE[to]), dtype=to)).astype(src) + leaf) \
        * Tensor(cot.astype(NP_DTYPE[src]), dtype=src)
    root.backward()

    def f(v):
        return float(np.sum(((v * w) + v) * cot))

    x64, h = x.astype(np.float64), 2.0**-10
    fd = np.zeros_like(x64)
    for i in np.ndindex(x64.shape):
        up, down = x64.copy(), x64.copy()
        up[i] += h
        down[i] -= h
        fd[i] = (f(up) - f(down)) / (2 * h)
    got = leaf.grad()
    assert got.dtype == NP_DTYPE[src]
    np.testing.assert_allclose(got.astype(np.float64), fd, rtol=0, atol=1e-9)


@pytest.mark.parametrize("src, to", FLOAT_PAIRS)
@pytest.mark.parametrize("sx, sw", CHAIN_SHAPES)
def test_chain_gradient_matches_pytorch(src, to, sx, sw):
    torch = pytest.importorskip("torch")
    tdt = {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}
    rng = np.random.default_rng(5)
    x, w = rng.standard_normal(sx).astype(np.float32), rng.standard_normal(sw).astype(np.float32)
    cot = rng.standard_normal(sx).astype(np.float32)

    leaf = Tensor(x.astype(NP_DTYPE[src]), dtype=src, requires_grad=True)
    root = ((leaf.astype(to) * Tensor(w.astype(NP_DTYPE[to]), dtype=to)).astype(src) + leaf) \
        * Tensor(cot.astype(NP_DTYPE[src]), dtype=src)
    root.backward()

    tx = torch.tensor(x).to(tdt[src]).requires_grad_()
    tw = torch.tensor(w).to(tdt[to])
    tc = torch.tensor(cot).to(tdt[src])
    (((tx.to(tdt[to]) * tw).to(tdt[src]) + tx) * tc).sum().backward()
    expected = tx.grad.float().numpy()
    # Both round each step to the element type once; the order of the additions may differ.
    tol = 1.6e-2 if "bf16" in (src, to) else 2e-3 if "f16" in (src, to) else 1e-6
    np.testing.assert_allclose(leaf.grad().astype(np.float32), expected, rtol=tol, atol=tol)


@given(st.sampled_from(FLOAT_PAIRS), st.integers(0, 2**32 - 1))
def test_round_trip_gradient_with_reuse(pair, seed):
    """A tensor cast twice and used twice: the contributions of both paths add up in x's type."""
    src, to = pair
    rng = np.random.default_rng(seed)
    x = Tensor(eighths(rng, (4,)).astype(NP_DTYPE[src]), dtype=src, requires_grad=True)
    a = x.astype(to)
    y = a.astype(src) * 3.0 + a.astype(src) * 5.0
    y.backward()
    np.testing.assert_array_equal(x.grad().astype(np.float32), np.full(4, 8.0, np.float32))
    assert x.grad().dtype == NP_DTYPE[src]
    assert a.grad().dtype == NP_DTYPE[to]

