"""backward(), grad() and clear_graph(): what a pass stores, replaces and leaves alone, and how
tensors of a cleared graph are treated."""

import ml_dtypes
import numpy as np
import pytest

import norva_core
from helpers import STALE, broadcast_message
from norva_core import Tensor

relu = norva_core.nn.functional.relu
NP = {"float32": np.float32, "float16": np.float16, "bfloat16": ml_dtypes.bfloat16}


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


def f32(values):
    return np.asarray(values, dtype=np.float32)


def assert_grad(t, expected, dtype=np.float32):
    g = t.grad()
    assert g is not None
    assert g.dtype == dtype
    np.testing.assert_array_equal(g, np.asarray(expected).astype(dtype))


# --- entry points ----------------------------------------------------------------------------


def test_scalar_product_example():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = x * 3.0
    assert y.backward() is None
    assert_grad(x, [3, 3])
    assert_grad(y, [1, 1])


def test_backward_refused_without_grad():
    with pytest.raises(ValueError) as info:
        Tensor([1.0]).backward()
    assert str(info.value) == "backward() called on tensor that does not require grad"
    # A result of operations on constants does not require grad either.
    with pytest.raises(ValueError, match=r"^backward\(\) called on tensor that does not require grad$"):
        (Tensor([1.0]) * Tensor([2.0])).backward()


def test_grad_none_before_any_pass_and_for_constants():
    x = Tensor([1.0, 2.0], requires_grad=True)
    c = Tensor([4.0, 5.0])
    y = x * c
    assert x.grad() is None and y.grad() is None and c.grad() is None
    y.backward()
    assert_grad(x, [4, 5])
    assert_grad(y, [1, 1])
    # c took part through a fresh leaf of its own; c itself has no node, so no gradient.
    assert c.grad() is None


def test_grad_returns_independent_copies():
    x = Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    (x * 2.0).backward()
    first = x.grad()
    first[...] = 99.0
    second = x.grad()
    np.testing.assert_array_equal(second, np.full((2, 2), 2.0, np.float32))
    assert second is not x.grad()
    assert not np.shares_memory(second, x.grad())


def test_non_scalar_root_differentiates_the_sum():
    x = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3), requires_grad=True)
    (x * 2.0).backward()
    assert_grad(x, np.full((2, 3), 2.0))
    w = Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    y = w * w
    y.backward()
    assert_grad(y, np.ones((2, 2)))
    assert_grad(w, 2 * f32([[1, 2], [3, 4]]))


@pytest.mark.parametrize("dtype", ["float32", "float16", "bfloat16"])
@pytest.mark.parametrize("shape", [(), (3,), (2, 1, 3)])
def test_leaf_backward_gives_ones(dtype, shape):
    x = Tensor(np.full(shape, -2.5, np.float32), dtype=dtype, requires_grad=True)
    x.backward()
    assert_grad(x, np.ones(shape), NP[dtype])


def test_clear_graph_forms():
    assert Tensor.clear_graph() is None  # on an empty tape
    assert Tensor.clear_graph() is None
    x = Tensor([1.0], requires_grad=True)
    x.backward()
    assert x.clear_graph() is None  # through an instance
    assert x.grad() is None


# --- one pass, several passes ----------------------------------------------------------------


def test_intermediate_gradients_readable():
    x = Tensor([1.0, -2.0, 3.0], requires_grad=True)
    y = x * 2.0
    z = y + 1.0
    z.backward()
    assert_grad(x, [2, 2, 2])
    assert_grad(y, [1, 1, 1])
    assert_grad(z, [1, 1, 1])


def test_second_pass_replaces_not_sums():
    x = Tensor([1.0, 2.0], requires_grad=True)
    z = x * 2.0 + 1.0
    z.backward()
    z.backward()
    assert_grad(x, [2, 2])


def test_later_pass_replaces_reached_slots_and_keeps_the_others():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y1 = x * 2.0
    y2 = x * 3.0
    y1.backward()
    y2.backward()
    assert_grad(x, [3, 3])
    assert_grad(y1, [1, 1])  # not reached by the second pass: its first-pass seed stays
    assert_grad(y2, [1, 1])


def test_nodes_above_the_root_keep_their_slots():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = x * 2.0
    z = y * 5.0
    z.backward()
    assert_grad(y, [5, 5])
    assert_grad(x, [10, 10])
    y.backward()
    assert_grad(y, [1, 1])
    assert_grad(x, [2, 2])
    assert_grad(z, [1, 1])  # recorded after the root of the second pass: untouched


@pytest.mark.parametrize(
    "build,expected",
    [
        (lambda x: x + x, lambda v: np.full_like(v, 2)),
        (lambda x: x - x, lambda v: np.zeros_like(v)),
        (lambda x: x * x, lambda v: 2 * v),
        (lambda x: (x * 2.0) * (x + 1.0), lambda v: 4 * v + 2),
        (lambda x: x / (x + 10.0), lambda v: 10 / (v + 10) ** 2),
    ],
    ids=["x+x", "x-x", "x*x", "product-of-two-paths", "quotient-of-two-paths"],
)
def test_contributions_to_one_id_add_up(build, expected):
    v = f32([0.5, -1.5, 3.0, 4.0])
    x = Tensor(v, requires_grad=True)
    build(x).backward()
    np.testing.assert_allclose(x.grad(), expected(v.astype(np.float64)), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
def test_16bit_gradients_keep_their_type(dtype):
    d = NP[dtype]
    x = Tensor(f32([[1.0, -2.0, 3.0], [0.5, 4.0, -1.0]]), dtype=dtype, requires_grad=True)
    w = Tensor(f32([2.0, 3.0, 4.0]), dtype=dtype, requires_grad=True)
    y = relu((x * w + 1.0) / w - 0.5).transpose(0, 1).reshape([6]) / 2.0
    y.backward()
    for t, shape in [(x, (2, 3)), (w, (3,)), (y, (6,))]:
        g = t.grad()
        assert g.dtype == d and g.shape == shape


def test_failed_forward_leaves_no_result_and_graph_usable():
    x = Tensor(np.ones((2, 3), np.float32), requires_grad=True)
    with pytest.raises(RuntimeError) as info:
        x + Tensor(np.ones(4, np.float32))
    assert str(info.value) == broadcast_message([2, 3], [4])
    with pytest.raises(ValueError):
        x.reshape([4])
    y = x * 3.0
    y.backward()
    assert_grad(x, np.full((2, 3), 3.0))


# --- stale tensors ---------------------------------------------------------------------------


def stale_pair():
    """(stale tensor with a node, fresh tensor that requires grad)"""
    old = Tensor([1.0, 2.0], requires_grad=True)
    (old * 2.0).backward()
    assert old.grad() is not None
    Tensor.clear_graph()
    return old, Tensor([3.0, 4.0], requires_grad=True)


def test_stale_grad_is_none():
    old, new = stale_pair()
    assert old.grad() is None
    # The new graph reuses the ids; the old tensor must not read the new graph's gradient.
    (new * 5.0).backward()
    assert old.grad() is None
    assert_grad(new, [5, 5])


def test_stale_backward_raises_and_changes_nothing():
    old, new = stale_pair()
    (new * 5.0).backward()
    with pytest.raises(RuntimeError, match=STALE):
        old.backward()
    assert_grad(new, [5, 5])


@pytest.mark.parametrize(
    "op",
    [
        lambda s, n: s + n,
        lambda s, n: n - s,
        lambda s, n: s * n,
        lambda s, n: n / s,
        lambda s, n: s @ n,
        lambda s, n: s + 1.0,
        lambda s, n: s - 1.0,
        lambda s, n: 2.0 * s,
        lambda s, n: s / 2.0,
        lambda s, n: 2.0 / s,
        lambda s, n: s * Tensor([1.0, 1.0]),
        lambda s, n: s.reshape([2, 1]),
        lambda s, n: s.transpose(0, 0),
        lambda s, n: relu(s),
    ],
    ids=["add", "sub", "mul", "div", "matmul", "sadd", "ssub", "rmul", "sdiv", "rdiv", "mul-const",
         "reshape", "transpose", "relu"],
)
def test_stale_operand_of_recorded_operation_raises(op):
    old, new = stale_pair()
    with pytest.raises(RuntimeError, match=STALE):
        op(old, new)
    # The refused operation left the new graph intact.
    y = new * 2.0
    y.backward()
    assert_grad(new, [2, 2])


def test_stale_tensor_in_non_recording_operations():
    old, new = stale_pair()
    np.testing.assert_array_equal((old == new).to_numpy(), [False, False])
    np.testing.assert_array_equal((old < 1.5).to_numpy(), [True, False])
    np.testing.assert_array_equal(old.zeros_like().to_numpy(), [0, 0])
    np.testing.assert_array_equal(old.ones_like().to_numpy(), [1, 1])
    np.testing.assert_array_equal(old.to_numpy(), [1, 2])
    assert old.requires_grad is True
    assert (old == new).requires_grad is False


def test_tensors_without_nodes_survive_clear_graph():
    c = Tensor([2.0, 3.0])
    x = Tensor([1.0, 1.0], requires_grad=True)
    d = x.zeros_like() + c  # a constant computed while a graph existed
    Tensor.clear_graph()
    y = Tensor([1.0, 5.0], requires_grad=True)
    (y * c * d).backward()
    assert_grad(y, [4, 9])


# --- exact gradient roundings ----------------------------------------------------------------


def rounded(x, dtype):
    with np.errstate(all="ignore"):
        return np.asarray(x, np.float32).astype(NP[dtype])


def wide(x):
    return np.asarray(x).astype(np.float32)


def div_reference(g, a, b, dtype):
    """L = g / b and R = ((-g) * a) / (b * b), every operation rounded to the element type."""
    with np.errstate(all="ignore"):
        left = rounded(wide(g) / wide(b), dtype)
        num = rounded(-wide(g) * wide(a), dtype)
        den = rounded(wide(b) * wide(b), dtype)
        right = rounded(wide(num) / wide(den), dtype)
    return left, right


def grads_of_division(a, b, cot, dtype):
    x = Tensor(a, dtype=dtype, requires_grad=True)
    w = Tensor(b, dtype=dtype, requires_grad=True)
    q = x / w
    (q * Tensor(cot, dtype=dtype)).backward()
    return q.grad(), x.grad(), w.grad()


@pytest.mark.parametrize("dtype", ["float32", "float16", "bfloat16"])
def test_division_gradient_roundings(dtype):
    rng = np.random.default_rng(11)
    n = 4000
    a = rng.uniform(-300, 300, n).astype(NP[dtype])
    b = (rng.choice([-1, 1], n) * np.exp(rng.uniform(-6, 6, n))).astype(NP[dtype])
    cot = rng.uniform(-50, 50, n).astype(NP[dtype])
    g, gx, gw = grads_of_division(a, b, cot, dtype)
    left, right = div_reference(g, a, b, dtype)
    np.testing.assert_array_equal(gx.view(np.uint8), left.view(np.uint8))
    np.testing.assert_array_equal(gw.view(np.uint8), right.view(np.uint8))


def test_float16_division_square_overflows():
    # b * b rounds to +inf in float16, so the right gradient is -0 (about -1.5e-5 in binary32).
    _, gx, gw = grads_of_division(f32([1.0]), f32([256.0]), f32([1.0]), "float16")
    assert gx[0] == np.float16(1 / 256)
    assert gw[0] == 0 and np.signbit(gw[0])


def test_division_by_zero_gradients():
    _, gx, gw = grads_of_division(f32([2.0, 0.0]), f32([0.0, 0.0]), f32([1.0, 1.0]), "float32")
    assert gx[0] == np.inf and gw[0] == -np.inf
    assert gx[1] == np.inf and np.isnan(gw[1])


@pytest.mark.parametrize("dtype", ["float32", "float16", "bfloat16"])
@pytest.mark.parametrize("divisor", [3.0, 4.0, 0.1, -7.0, 0.0])
def test_scalar_division_scales_by_binary32_reciprocal(dtype, divisor):
    v = f32([1.0, -2.5, 3.0, 1000.0])
    cot = f32([1.0, 3.0, -0.5, 7.0])
    x = Tensor(v, dtype=dtype, requires_grad=True)
    y = x / divisor
    (y * Tensor(cot, dtype=dtype)).backward()
    with np.errstate(divide="ignore"):
        r = np.float32(1) / np.float32(divisor)
    g = y.grad()
    # The reciprocal itself multiplies the widened elements (it is not rounded to the element
    # type first), forward and backward alike.
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(y.to_numpy(), rounded(wide(rounded(v, dtype)) * r, dtype))
        expected = rounded(wide(g) * r, dtype)
    np.testing.assert_array_equal(x.grad(), expected)
    if dtype == "float32" and divisor == 3.0:
        assert x.grad()[0] == np.float32(1) / np.float32(3)


@pytest.mark.parametrize("dtype", ["float32", "float16", "bfloat16"])
@pytest.mark.parametrize("rhs_grad", [False, True])
def test_division_left_gradient_is_row_major(dtype, rhs_grad):
    """The left gradient of a division has the layout of the two-gradient kernel (row-major)
    also when the right operand needs no gradient and only the left one is computed."""
    from helpers import layout_tensor

    a = np.arange(1.0, 7.0, dtype=np.float32).reshape(2, 3)
    b = np.array([[3.0, -0.5, 7.0], [0.1, 2.0, -3.0]], np.float32)
    x = layout_tensor(a, dtype, (1, 0), requires_grad=True)
    c = layout_tensor(b, dtype, (1, 0), requires_grad=rhs_grad)
    # The transpose hands the division a column-major gradient, like both of its operands.
    (x / c).transpose(0, 1).backward()
    g = x.grad()
    assert g.flags.c_contiguous and not g.flags.f_contiguous
    with np.errstate(all="ignore"):
        expected = (np.float32(1) / b.astype(NP[dtype]).astype(np.float32)).astype(NP[dtype])
    np.testing.assert_array_equal(g, expected)


# Divisors whose binary32 reciprocal the 16-bit types cannot hold (it overflows float16, or
# vanishes), ordinary ones, and subnormal ones of both float16 and binary32.
DIVISORS = [1e-5, 3.0, -7.0, 0.1, 1e30, -1e30, 2.0**-24, 3 * 2.0**-24, 6.1e-5, 2.0**-126, 1e-40, 1e-45,
            65504.0, 0.0]


@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
@pytest.mark.parametrize("divisor", DIVISORS, ids=repr)
def test_16bit_division_by_a_number_rounds_once_for_every_encoding(dtype, divisor):
    """Every 16-bit encoding divided by a number is the widened element times the binary32
    reciprocal itself, rounded once (NumPy / ml_dtypes: float32(x) * float32(1/s), then one
    cast); the gradient is scaled the same way. A reciprocal rounded to the element type first
    would give infinity for 1e-5 in float16 and zero for 1e30."""
    from helpers import assert_values_equal

    patterns = np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(NP[dtype])
    with np.errstate(all="ignore"):
        r = np.float32(1) / np.float32(divisor)
        expected = (patterns.astype(np.float32) * r).astype(NP[dtype])
    x = Tensor(patterns, dtype=dtype, requires_grad=True)
    y = x / divisor
    assert_values_equal(y.to_numpy(), expected)
    # The gradient reaching the division is every encoding again (the seed times the cotangent).
    (y * Tensor(patterns, dtype=dtype)).backward()
    assert_values_equal(x.grad(), expected)


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
@pytest.mark.parametrize("view", ["sliced", "stepped", "reversed", "mixed"])
@pytest.mark.parametrize("perm", [None, (1, 0, 2), (2, 1, 0)], ids=str)
@pytest.mark.parametrize("divisor", [1e-5, 3.0, 1e30], ids=repr)
def test_16bit_division_by_a_number_on_views(dtype, view, perm, divisor):
    """Views with steps above 1 and negative steps (not one gap-free block) are divided element by
    element like their contiguous copies, run by run; the result is a fresh dense tensor in the
    view's axis order, and the gradient reaches the larger tensor's elements at the view's
    positions."""
    from helpers import NP_DTYPE, assert_values_equal, is_dense_block, layout_tensor

    rng = np.random.default_rng(11)
    values = rng.standard_normal((3, 4, 600)).astype(NP_DTYPE[dtype])  # runs longer than a block
    with np.errstate(all="ignore"):
        r = np.float32(1) / np.float32(divisor)
        expected = (values.astype(np.float32) * r).astype(NP_DTYPE[dtype])
    x = layout_tensor(values, dtype, perm, view=view)
    y = x / divisor
    assert is_dense_block(y.shape, y.strides)
    assert_values_equal(y.to_numpy(), expected)
    leaf = layout_tensor(values, dtype, perm, requires_grad=True)
    cot = rng.standard_normal(values.shape).astype(NP_DTYPE[dtype])
    (leaf[::-1, ::2] / divisor * Tensor(cot[::-1, ::2], dtype=dtype)).backward()
    want = np.zeros(values.shape, NP_DTYPE[dtype])
    with np.errstate(all="ignore"):
        want[::-1, ::2] = (cot[::-1, ::2].astype(np.float32) * r).astype(NP_DTYPE[dtype])
    assert_values_equal(leaf.grad(), want)


def test_16bit_division_by_a_small_number_stays_finite():
    x = Tensor([1e-3], dtype="f16", requires_grad=True)
    y = x / 1e-5
    np.testing.assert_array_equal(y.to_numpy(), (np.float16(1e-3).astype(np.float32) * np.float32(1e5)).astype(np.float16))
    assert np.isfinite(y.to_numpy()).all()
    y.backward()
    # 1e5 itself exceeds float16: the seed of ones scaled by it is infinite, as a product would be.
    np.testing.assert_array_equal(x.grad(), np.array([np.inf], np.float16))
    # Multiplication by a number keeps rounding its factor to the element type.
    assert np.isinf((x * 1e5).to_numpy()).all()
    np.testing.assert_array_equal((x * 3.0004).to_numpy(),
                                  (np.float16(1e-3).astype(np.float32) * np.float32(np.float16(3.0004))).astype(np.float16))


@pytest.mark.parametrize("dtype", ["float32", "float16", "bfloat16"])
def test_reversed_division_records_a_division(dtype):
    v = f32([1.0, 4.0, -3.0, 0.3])
    x = Tensor(v, dtype=dtype, requires_grad=True)
    y = 2.0 / x
    np.testing.assert_array_equal(y.to_numpy(), rounded(wide(rounded(2.0, dtype)) / wide(rounded(v, dtype)), dtype))
    cot = f32([1.0, -2.0, 0.5, 3.0])
    (y * Tensor(cot, dtype=dtype)).backward()
    a = np.full(4, 2.0, np.float32).astype(NP[dtype])
    _, right = div_reference(y.grad(), a, rounded(v, dtype), dtype)
    np.testing.assert_array_equal(x.grad(), right)


@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
def test_product_gradients_rounded_once(dtype):
    rng = np.random.default_rng(5)
    a = rng.uniform(-30, 30, 3000).astype(NP[dtype])
    b = rng.uniform(-30, 30, 3000).astype(NP[dtype])
    cot = rng.uniform(-30, 30, 3000).astype(NP[dtype])
    x = Tensor(a, dtype=dtype, requires_grad=True)
    w = Tensor(b, dtype=dtype, requires_grad=True)
    p = x * w
    (p * Tensor(cot, dtype=dtype)).backward()
    g = p.grad()
    np.testing.assert_array_equal(g, rounded(wide(cot), dtype))
    np.testing.assert_array_equal(x.grad(), rounded(wide(g) * wide(b), dtype))
    np.testing.assert_array_equal(w.grad(), rounded(wide(g) * wide(a), dtype))


@pytest.mark.parametrize("dtype", ["float32", "float16", "bfloat16"])
def test_scalar_and_difference_gradients(dtype):
    v = f32([1.0, -2.0, 0.75])
    cot = rounded(f32([3.0, -0.5, 2.25]), dtype)
    x = Tensor(v, dtype=dtype, requires_grad=True)
    w = Tensor(v, dtype=dtype, requires_grad=True)
    y = ((x + 7.0) - 1.0) * 3.0 - w
    (y * Tensor(cot, dtype=dtype)).backward()
    np.testing.assert_array_equal(x.grad(), rounded(wide(cot) * 3, dtype))
    np.testing.assert_array_equal(w.grad(), -cot)
