"""bfloat16 matrix products on the processor's bfloat16 units (AMX tiles, AVX-512 BF16 dot
products) against the widened binary32 product, path by path.

Every path this processor can run is called on its own through the test module and compared with
the others and with oracles:
- exactly representable partial sums (small integers, powers of two): bit for bit against the
  exact product rounded once (NumPy int64 / float64, ml_dtypes' rounding), on every path;
- general values: within the binary32 accumulation bound of the float64 product, plus half a unit
  of the final bfloat16 rounding;
- four-term sums with widely spread exponents: the hardware result is one that some binary32
  summation (any order or tree, every addition rounded to nearest even) produces;
- operands that fail the guard (subnormals, tiny and huge magnitudes mixed, infinities, NaNs,
  possible overflow) are left to the widened path and give exactly its result.
"""

from __future__ import annotations

import functools
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from helpers import BF16, assert_values_equal, layout_tensor, products_on_threads
from norva_core import Tensor

nt = pytest.importorskip("_norva_testing")

PATHS = nt.bf16_paths()
UNITS = tuple(p for p in PATHS if p != "widened")
F32_EPS = 2.0**-24


def enc(x) -> np.ndarray:
    """bfloat16 encodings (uint16) of values (rounded to nearest even by ml_dtypes)."""
    return np.asarray(x, np.float64).astype(np.float32).astype(BF16).view(np.uint16)


def val(bits: np.ndarray) -> np.ndarray:
    return np.asarray(bits, np.uint16).view(BF16).astype(np.float64)


def product(path, a_bits, b_bits):
    got, taken = nt.bf16_matmul(path, a_bits, b_bits)
    assert got.dtype == np.uint16
    return got, taken


def exact_rounded(a_bits, b_bits) -> np.ndarray:
    """The float64 product (exact for the data used with it) rounded once to bfloat16."""
    with np.errstate(over="ignore"):
        return np.matmul(val(a_bits), val(b_bits)).astype(np.float32).astype(BF16).view(np.uint16)


def test_paths_are_listed_widened_first():
    assert PATHS[0] == "widened"
    assert set(PATHS) <= {"widened", "avx512_bf16", "amx"}
    assert nt.bf16_selected_path() == PATHS[-1]
    if "amx" in PATHS:
        assert "avx512_bf16" in PATHS
    with pytest.raises(ValueError):
        nt.bf16_matmul("sse", np.zeros((1, 1), np.uint16), np.zeros((1, 1), np.uint16))


# ---- exact partial sums: bit for bit on every path ----

SIDES = [1, 2, 15, 16, 17, 31, 32, 33, 47, 64, 100]


@st.composite
def exact_operands(draw):
    """(A, B) encodings whose every partial sum is exact in binary32: small integers (|sum| below
    2^24) or signed powers of two (products in [2^-10, 2^8], sums below 2^12 on a 2^-10 grid),
    with shapes on both sides of the tile edges, broadcast batches, and any memory order."""
    m, k, n = draw(st.sampled_from(SIDES)), draw(st.sampled_from(SIDES)), draw(st.sampled_from(SIDES))
    shapes = draw(hnp.mutually_broadcastable_shapes(
        signature="(m,k),(k,n)->(m,n)", min_dims=0, max_dims=2, min_side=1, max_side=3))
    sa = shapes.input_shapes[0][:-2] + (m, k)
    sb = shapes.input_shapes[1][:-2] + (k, n)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if draw(st.booleans()):
        a, b = rng.integers(-64, 65, sa), rng.integers(-64, 65, sb)
    else:
        def powers(shape):
            return rng.choice([-1.0, 1.0], shape) * 2.0 ** rng.integers(-5, 5, shape)
        a, b = powers(sa), powers(sb)
    return enc(a), draw(st.permutations(range(len(sa)))), enc(b), draw(st.permutations(range(len(sb))))


def laid_out(bits: np.ndarray, perm) -> np.ndarray:
    """The same values stored in the memory order `perm` (a non-contiguous view)."""
    return np.ascontiguousarray(bits.transpose(perm)).transpose(np.argsort(perm))


@settings(max_examples=120, deadline=None)
@given(exact_operands())
def test_exact_sums_are_bit_exact_on_every_path(operands):
    a, pa, b, pb = operands
    a, b = laid_out(a, pa), laid_out(b, pb)
    expected = exact_rounded(a, b)
    for path in PATHS:
        got, taken = product(path, a, b)
        assert taken == (path != "widened"), path
        np.testing.assert_array_equal(got, expected, err_msg=path)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "view",
    ["reversed rows", "reversed columns", "every other row", "transposed", "broadcast batch"],
)
def test_strided_operands_are_read_through_their_strides(path, view):
    """Views NumPy makes without copying: negative steps, gaps, exchanged axes, stride-0 batch."""
    rng = np.random.default_rng(1)
    a = enc(rng.integers(-16, 17, (40, 70)))
    b = enc(rng.integers(-16, 17, (70, 36)))
    if view == "reversed rows":
        a, b = a[::-1], b[::-1]
    elif view == "reversed columns":
        a, b = a[:, ::-1], b[:, ::-1]
    elif view == "every other row":
        a, b = enc(rng.integers(-16, 17, (80, 70)))[::2], enc(rng.integers(-16, 17, (140, 36)))[::2]
    elif view == "transposed":
        a, b = np.ascontiguousarray(a.T).T, np.ascontiguousarray(b.T).T
    else:
        a = np.broadcast_to(a, (3, 40, 70))
    got, taken = product(path, a, b)
    assert taken == (path != "widened")
    np.testing.assert_array_equal(got, exact_rounded(a, b))


@pytest.mark.parametrize("path", PATHS)
def test_products_larger_than_one_pass_of_rows(path):
    """Enough rows and depth that the kernels split the rows into several passes over B, with
    row and column counts that end inside a tile."""
    rng = np.random.default_rng(2)
    a = enc(rng.integers(-4, 5, (300, 1030)))
    b = enc(rng.integers(-4, 5, (1030, 50)))
    got, taken = product(path, a, b)
    assert taken == (path != "widened")
    np.testing.assert_array_equal(got, exact_rounded(a, b))


@pytest.mark.parametrize("path", PATHS)
def test_signed_zeros_give_positive_zero(path):
    a = enc([[-0.0, 0.0, -0.0], [1.0, -1.0, 0.0]])
    b = enc([[1.0, -0.0], [1.0, 0.0], [2.0, 1.0]])
    got, _ = product(path, a, b)
    np.testing.assert_array_equal(got, np.array([[0, 0], [0, 0]], np.uint16))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "sa, sb, shape",
    [((2, 0), (0, 3), (2, 3)), ((0, 2, 3), (3, 4), (0, 2, 4)), ((3, 0, 5), (5, 2), (3, 0, 2)),
     ((4, 5), (5, 0), (4, 0)), ((2, 1, 2, 3), (4, 3, 5), (2, 4, 2, 5))],
)
def test_empty_extents_and_batches_as_the_widened_product(path, sa, sb, shape):
    rng = np.random.default_rng(3)
    a, b = enc(rng.integers(-8, 9, sa)), enc(rng.integers(-8, 9, sb))
    got, _ = product(path, a, b)
    assert got.shape == shape
    np.testing.assert_array_equal(got, product("widened", a, b)[0])
    np.testing.assert_array_equal(got, exact_rounded(a, b))


@pytest.mark.parametrize("path", PATHS)
def test_shape_errors_are_the_widened_products(path):
    with pytest.raises(RuntimeError, match="Matrix inner dimensions mismatch for matmul: 3 vs 4"):
        nt.bf16_matmul(path, np.zeros((2, 3), np.uint16), np.zeros((4, 5), np.uint16))
    with pytest.raises(RuntimeError, match=r"cannot broadcast \[2\] and \[3\]"):
        nt.bf16_matmul(path, np.zeros((2, 2, 3), np.uint16), np.zeros((3, 3, 4), np.uint16))


# ---- general values ----

@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("m, k, n", [(7, 33, 5), (64, 256, 48), (130, 700, 70)])
def test_general_values_within_the_binary32_accumulation_bound(path, m, k, n):
    """Normal values spread over six binades: |result - exact| is at most the binary32
    accumulation error (k + 1)·2^-24·Σ|a||b| plus half a unit of the bfloat16 result."""
    rng = np.random.default_rng(4)
    a = enc(rng.standard_normal((m, k)) * 2.0 ** rng.integers(-3, 3, (m, k)))
    b = enc(rng.standard_normal((k, n)) * 2.0 ** rng.integers(-3, 3, (k, n)))
    got, taken = product(path, a, b)
    assert taken == (path != "widened")
    exact = val(a) @ val(b)
    f32_err = (k + 1) * F32_EPS * (np.abs(val(a)) @ np.abs(val(b)))
    near = np.abs(exact) + f32_err
    half_ulp = 2.0 ** (np.floor(np.log2(np.maximum(near, 2.0**-126))) - 8)
    assert np.all(np.abs(val(got) - exact) <= f32_err + half_ulp)


def _round_f32(x: Fraction) -> Fraction:
    """x rounded to the nearest binary32 number, ties to even (normal range), exactly."""
    if x == 0:
        return x
    sign = 1 if x > 0 else -1
    x = abs(x)
    e = x.numerator.bit_length() - x.denominator.bit_length()
    if Fraction(2) ** e > x:
        e -= 1
    q = Fraction(2) ** (e - 23)
    t = x / q
    f = t.numerator // t.denominator
    r = t - f
    if r > Fraction(1, 2) or (r == Fraction(1, 2) and f % 2):
        f += 1
    return sign * f * q


@functools.lru_cache(maxsize=None)
def _trees(terms: tuple) -> frozenset:
    """Every value a binary32 summation of `terms` (sorted Fractions) produces, over all orders
    and trees, each addition rounded to nearest even."""
    if len(terms) == 1:
        return frozenset(terms)
    out = set()
    n = len(terms)
    for mask in range(1, 2 ** (n - 1)):
        left = tuple(sorted(terms[i] for i in range(n) if mask >> i & 1))
        right = tuple(sorted(terms[i] for i in range(n) if not mask >> i & 1))
        for x in _trees(left):
            for y in _trees(right):
                out.add(_round_f32(x + y))
    return frozenset(out)


@pytest.mark.parametrize("k", [2, 3, 4, 5])
@pytest.mark.parametrize("path", PATHS)
def test_sums_are_binary32_summations_of_the_exact_products(path, k):
    """Each binary32 sum (before the rounding to bfloat16) is one that adding the k exact
    products in some order, every addition rounded to nearest even, produces: no truncation, no
    wider accumulator, no term lost. Exponents spread over 2^±12 make most orders disagree."""
    rng = np.random.default_rng(5 + k)
    m, n = 24, 16
    a = enc(rng.standard_normal((m, k)) * 2.0 ** rng.integers(-12, 13, (m, k)))
    b = enc(rng.standard_normal((k, n)) * 2.0 ** rng.integers(-12, 13, (k, n)))
    sums, taken = nt.bf16_matmul_sums(path, a, b)
    assert taken == (path != "widened")
    assert sums.dtype == np.float32
    av, bv = val(a), val(b)
    outside = []
    for i in range(m):
        for j in range(n):
            terms = tuple(sorted(Fraction(float(av[i, p])) * Fraction(float(bv[p, j])) for p in range(k)))
            if Fraction(float(sums[i, j])) not in _trees(terms):
                outside.append((i, j))
    assert outside == []
    # and the results are those sums rounded once
    got, _ = product(path, a, b)
    np.testing.assert_array_equal(got, sums.astype(BF16).view(np.uint16))


@pytest.mark.parametrize("path", UNITS)
def test_sums_of_exact_data_equal_the_widened_sums(path):
    rng = np.random.default_rng(6)
    a = enc(rng.integers(-100, 101, (3, 37, 90)))
    b = enc(rng.integers(-100, 101, (90, 45)))
    sums, taken = nt.bf16_matmul_sums(path, a, b)
    assert taken
    np.testing.assert_array_equal(sums, nt.bf16_matmul_sums("widened", a, b)[0])
    np.testing.assert_array_equal(sums, (val(a) @ val(b)).astype(np.float32))


# ---- the guard: what the units would get wrong is left to the widened path ----

TINY = 2.0**-65  # products of two such values are binary32 subnormals


def _guard_case(name):
    """(A, B) as float64 values for each way an operand pair can fail the guard."""
    rng = np.random.default_rng(7)
    a = rng.integers(1, 9, (6, 5)).astype(np.float64)
    b = rng.integers(1, 9, (5, 7)).astype(np.float64)
    if name == "subnormal in A":
        a[2, 3] = 2.0**-130
    elif name == "subnormal in B":
        b[4, 0] = -(2.0**-133)
    elif name == "tiny times tiny":
        # a product 2^-130 (a binary32 subnormal) beside a normal one: 2^-126 + 2^-130 is a
        # normal bfloat16 sum that a flushed product would turn into 2^-126
        a[0], b[:2, 0] = 0.0, [TINY, 2.0**-63]
        a[0, :2] = [TINY, 2.0**-63]
    elif name == "tiny and huge mixed in A":
        a[1, 1], a[1, 2] = 2.0**-100, 2.0**100
        b *= 2.0**-20
    elif name == "infinity in A":
        a[3, 3] = np.inf
    elif name == "-infinity in B":
        b[2, 2] = -np.inf
    elif name == "NaN in B":
        b[0, 6] = np.nan
    elif name == "possible overflow":
        a *= 2.0**60
        b *= 2.0**60
    return a, b


GUARD_CASES = ["subnormal in A", "subnormal in B", "tiny times tiny", "tiny and huge mixed in A",
               "infinity in A", "-infinity in B", "NaN in B", "possible overflow"]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", GUARD_CASES)
def test_guard_failures_give_the_widened_result(path, case):
    a, b = _guard_case(case)
    a, b = enc(a), enc(b)
    got, taken = product(path, a, b)
    assert not taken
    widened, _ = product("widened", a, b)
    np.testing.assert_array_equal(got, widened)  # bit for bit, NaN payloads included
    # and the widened result is the float64 one rounded (inputs here keep every sum exact or
    # produce the same special value)
    with np.errstate(invalid="ignore", over="ignore"):
        assert_values_equal(got.view(BF16), (val(a) @ val(b)).astype(np.float32).astype(BF16))


def test_subnormal_products_keep_their_value_through_the_public_operator():
    """The case the units would get wrong: 2^-126 + 2^-130 (a subnormal binary32 product)."""
    a, b = _guard_case("tiny times tiny")
    got = (Tensor(a.astype(BF16), dtype="bf16") @ Tensor(b.astype(BF16), dtype="bf16")).to_numpy()
    assert got[0, 0] == BF16.type(2.0**-126 + 2.0**-130)
    assert_values_equal(got, (a @ b).astype(np.float32).astype(BF16))


@pytest.mark.parametrize("path", UNITS)
@pytest.mark.parametrize("shift, taken", [(-56, True), (-57, False)])
def test_guard_boundary_on_the_smallest_magnitudes(path, shift, taken):
    """e_a + e_b = 2·shift: -112 is the smallest sum the units take, -114 is left to the widened
    path; the values stay exact either way."""
    rng = np.random.default_rng(8)
    a = rng.integers(1, 4, (5, 6)) * 2.0**shift
    b = rng.integers(1, 4, (6, 3)) * 2.0**shift
    a[0, 0] = b[0, 0] = 2.0**shift
    a, b = enc(a), enc(b)
    got, was_taken = product(path, a, b)
    assert was_taken == taken
    np.testing.assert_array_equal(got, exact_rounded(a, b))


def _exponent_pair(total):
    """(e_a, e_b) with e_a + e_b = total, e_a the larger by at most one (odd totals included)."""
    return total - total // 2, total // 2


@pytest.mark.parametrize("path", UNITS)
@pytest.mark.parametrize("total, taken", [(-110, True), (-111, True), (-112, True), (-113, False),
                                          (-114, False), (-115, False)])
def test_guard_boundary_at_every_exponent_sum(path, total, taken):
    """The bound e_a + e_b >= -112 at odd sums as well as even ones, with the smallest magnitudes
    on either side (in A or in B); the values stay exact either way."""
    ea, eb = _exponent_pair(total)
    rng = np.random.default_rng(-total)
    for ea, eb in ((ea, eb), (eb, ea)):
        a = rng.integers(1, 4, (5, 6)) * 2.0**ea
        b = rng.integers(1, 4, (6, 3)) * 2.0**eb
        a[0, 0], b[0, 0] = 2.0**ea, 2.0**eb
        a, b = enc(a), enc(b)
        got, was_taken = product(path, a, b)
        assert was_taken == taken, (ea, eb)
        np.testing.assert_array_equal(got, exact_rounded(a, b))


def _cancelling_pair(total, rows=1, cols=1, depth=2):
    """A [rows, depth] and B [depth, cols] (zeros beside the pair) whose smallest magnitudes have
    exponents summing to `total` and whose product's [0, 0] is the exact 2^(total - 14): the
    leading digits of (1 + 2^-7)^2 and (1 + 2^-6) cancel. Below -112 that is a binary32
    subnormal, which a unit flushes to zero (down to -119, where it is bfloat16's smallest
    subnormal 2^-133)."""
    ea, eb = _exponent_pair(total)
    a = np.zeros((rows, depth))
    b = np.zeros((depth, cols))
    a[0, :2] = [2.0**ea * (1 + 2**-7), -(2.0**ea)]
    b[:2, 0] = [2.0**eb * (1 + 2**-7), 2.0**eb * (1 + 2**-6)]
    return a, b, 2.0 ** (total - 14)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("total", [-110, -111, -112, -113, -114, -117, -119])
def test_cancelling_products_whose_sum_is_subnormal(path, total):
    a, b, exact = _cancelling_pair(total)
    for x, y in ((a, b), (b.T, a.T)):  # the small magnitudes on either side
        x, y = enc(x), enc(y)
        assert val(x) @ val(y) == exact  # the encodings hold the values exactly
        got, taken = product(path, x, y)
        assert taken == (path != "widened" and total >= -112)
        assert val(got)[0, 0] == exact and val(got).size == 1


@pytest.mark.parametrize("total", [-112, -113, -114, -119])
def test_cancelling_products_through_the_public_operator(total):
    """Large enough for the selected path (beyond the small-matrix kernel), zeros around the
    pair: the result keeps the exact (subnormal below -112) value."""
    a, b, exact = _cancelling_pair(total, rows=3, cols=40, depth=64)
    got = (Tensor(a.astype(BF16), dtype="bf16") @ Tensor(b.astype(BF16), dtype="bf16")).to_numpy()
    assert got.astype(np.float64)[0, 0] == exact
    assert_values_equal(got, (a @ b).astype(np.float32).astype(BF16))
    # and the gradient products as well: d(sum(A @ B))/dA = ones @ B^T
    ta = Tensor(a.astype(BF16), dtype="bf16", requires_grad=True)
    (ta @ Tensor(b.astype(BF16), dtype="bf16")).sum().backward()
    assert_values_equal(ta.grad(), (np.ones((3, 40)) @ b.T).astype(np.float32).astype(BF16))


# ---- the public operator and gradients take the selected path ----

@pytest.mark.parametrize(
    "sa, sb, on_units",
    [((2, 100, 80), (80, 64), True), ((64, 64), (64, 64), True), ((2, 50, 70), (70, 40), True),
     ((1, 3), (3, 33), True), ((100, 32, 32), (32, 32), True), ((512, 8, 8), (512, 8, 8), False),
     ((24, 24), (24, 24), False), ((16, 64), (64, 16), False)],
)
def test_operator_uses_the_selected_path_beyond_the_small_matrix_kernel(sa, sb, on_units):
    """Products the widened path's small-matrix kernel takes (at most 32 columns and 16384
    multiply-adds per matrix) stay there; every other one takes the selected path."""
    rng = np.random.default_rng(9)
    a = rng.standard_normal(sa).astype(BF16)
    b = rng.standard_normal(sb).astype(BF16)
    got = (Tensor(a, dtype="bf16") @ Tensor(b, dtype="bf16")).to_numpy()
    path = nt.bf16_selected_path() if on_units else "widened"
    expected, taken = product(path, a.view(np.uint16), b.view(np.uint16))
    assert taken == (path != "widened")
    np.testing.assert_array_equal(got.view(np.uint16), expected)


def test_gradients_use_the_selected_path():
    """dA = G·Bᵀ and dB = Aᵀ·G of a bfloat16 product are the selected path's products."""
    rng = np.random.default_rng(10)
    a = rng.standard_normal((96, 128)).astype(BF16)
    b = rng.standard_normal((128, 64)).astype(BF16)
    w = rng.standard_normal((96, 64)).astype(BF16)
    ta, tb = Tensor(a, dtype="bf16", requires_grad=True), Tensor(b, dtype="bf16", requires_grad=True)
    ((ta @ tb) * Tensor(w, dtype="bf16")).backward()
    path = nt.bf16_selected_path()
    ga, _ = product(path, w.view(np.uint16), b.view(np.uint16).T)
    gb, _ = product(path, a.view(np.uint16).T, w.view(np.uint16))
    np.testing.assert_array_equal(ta.grad().view(np.uint16), ga)
    np.testing.assert_array_equal(tb.grad().view(np.uint16), gb)
    Tensor.clear_graph()


def test_products_on_several_threads_agree_with_one_thread():
    """Each thread configures its own tiles: products from four threads at once give the results
    of the same products on one thread."""
    rng = np.random.default_rng(11)
    pairs = [(rng.standard_normal((70, 90)).astype(BF16), rng.standard_normal((90, 50)).astype(BF16))
             for _ in range(4)]
    expected = [(Tensor(a, dtype="bf16") @ Tensor(b, dtype="bf16")).to_numpy() for a, b in pairs]
    results = products_on_threads(pairs, "bf16")
    for exp, got in zip(expected, results):
        assert len(got) == 20
        for g in got:
            np.testing.assert_array_equal(g.view(np.uint16), exp.view(np.uint16))
