"""The shape views: reshape, transpose, T, mT, permute, squeeze, expand_dims, flatten, broadcast_to
and split against NumPy's functions applied to np.asarray of the same tensor (which has the
tensor's strides), on random shapes, every element type and operands that are row-major,
permuted, sliced with negative steps or broadcast with stride 0. A view shares the operand's
elements (np.shares_memory) and shows NumPy's strides; reshape and flatten copy exactly when
NumPy's reshape copies. Gradients are checked against an exact oracle: the same NumPy operation
applied to an array of element positions says where each result element came from, and the
gradient is the weights scattered back to those positions."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _norva_testing as nt
from helpers import ALL_DTYPES, FLOAT_DTYPES, NP_DTYPE, VIEWS, assert_values_equal, is_dense_block, layout_tensor
from norva_core import Tensor


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


# ---- operands -------------------------------------------------------------------------------


def small_values(shape, dtype, rng):
    """Small integers (exact in every float type, sums of a few of them too)."""
    if dtype == "bool":
        return rng.integers(0, 2, shape).astype(bool)
    return rng.integers(-3, 4, shape).astype(NP_DTYPE[dtype])


@st.composite
def operands(draw, dtypes=ALL_DTYPES, min_dims=0, max_dims=4, requires_grad=False):
    """(tensor, dtype): a tensor of a random shape laid out row-major, permuted, as a view with
    gaps and negative steps, or broadcast (stride 0) from a smaller one."""
    dtype = draw(st.sampled_from(dtypes))
    ndim = draw(st.integers(min_dims, max_dims))
    shape = tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["perm", "view", "broadcast"]))
    rg = requires_grad and dtype != "bool"
    if kind == "perm":
        perm = draw(st.permutations(range(ndim)))
        return layout_tensor(small_values(shape, dtype, rng), dtype, perm=perm, requires_grad=rg), dtype
    if kind == "view":
        view = draw(st.sampled_from(VIEWS[1:]))
        return layout_tensor(small_values(shape, dtype, rng), dtype, view=view, requires_grad=rg), dtype
    # Broadcast: some axes (and maybe leading ones) of extent 1 in the source are stretched.
    lead = draw(st.integers(0, min(ndim, 2)))
    source = tuple(1 if i < lead or draw(st.booleans()) else e for i, e in enumerate(shape))[lead:]
    base = Tensor(small_values(source, dtype, rng), dtype=dtype, requires_grad=rg)
    return base.broadcast_to(list(shape)), dtype


def divisors(n):
    return [d for d in range(1, n + 1) if n % d == 0] if n else [1, 2, 3]


@st.composite
def same_count_shapes(draw, shape):
    """A random shape with the element count of `shape` (extents of 1 sprinkled in)."""
    n = math.prod(shape)
    if n == 0:
        extents = draw(st.lists(st.integers(0, 4), min_size=1, max_size=4))
        extents[draw(st.integers(0, len(extents) - 1))] = 0
        return tuple(extents)
    extents, rest = [], n
    while rest > 1:
        d = draw(st.sampled_from(divisors(rest)[1:]))
        extents.append(d)
        rest //= d
    for _ in range(draw(st.integers(0, 2))):
        extents.insert(draw(st.integers(0, len(extents))), 1)
    return tuple(draw(st.permutations(extents)))


@st.composite
def view_ops(draw, shape):
    """(description, norva function, NumPy function) of one shape view valid for `shape`."""
    ndim = len(shape)
    kinds = ["reshape", "T", "permute", "squeeze", "expand_dims", "flatten", "broadcast_to", "split"]
    if ndim >= 2:
        kinds += ["transpose", "mT"]
    kind = draw(st.sampled_from(kinds))
    axis_of = lambda a: a - ndim if draw(st.booleans()) else a  # noqa: E731 (a negative spelling)
    if kind == "reshape":
        s = draw(same_count_shapes(shape))
        return f"reshape {s}", lambda t: t.reshape(s), lambda a: a.reshape(s)
    if kind == "transpose":
        d0, d1 = draw(st.integers(0, ndim - 1)), draw(st.integers(0, ndim - 1))
        return f"transpose({d0}, {d1})", lambda t: t.transpose(d0, d1), lambda a: np.swapaxes(a, d0, d1)
    if kind == "T":
        return "T", lambda t: t.T, lambda a: a.T
    if kind == "mT":
        return "mT", lambda t: t.mT, lambda a: np.swapaxes(a, -1, -2)
    if kind == "permute":
        axes = tuple(axis_of(a) for a in draw(st.permutations(range(ndim))))
        form = draw(st.sampled_from(["unpacked", "tuple", "list"]))
        call = {"unpacked": lambda t: t.permute(*axes), "tuple": lambda t: t.permute(axes),
                "list": lambda t: t.permute(list(axes))}[form]
        return f"permute {axes} {form}", call, lambda a: a.transpose(axes)
    if kind == "squeeze":
        ones = [i for i, e in enumerate(shape) if e == 1]
        if not ones or draw(st.booleans()):
            return "squeeze()", lambda t: t.squeeze(), lambda a: np.squeeze(a)
        chosen = tuple(axis_of(a) for a in draw(st.lists(st.sampled_from(ones), min_size=1, unique=True)))
        arg = chosen[0] if len(chosen) == 1 and draw(st.booleans()) else chosen
        kw = draw(st.sampled_from(["axis", "dim"]))
        return f"squeeze({kw}={arg})", lambda t: t.squeeze(**{kw: arg}), lambda a: np.squeeze(a, arg)
    if kind == "expand_dims":
        count = draw(st.integers(1, 2))
        out = ndim + count
        axes = tuple(draw(st.lists(st.integers(-out, out - 1), min_size=count, max_size=count,
                                   unique_by=lambda a: a % out)))
        arg = axes[0] if count == 1 else axes
        kw = draw(st.sampled_from(["axis", "dim"]))
        return f"expand_dims({kw}={arg})", lambda t: t.expand_dims(**{kw: arg}), lambda a: np.expand_dims(a, arg)
    if kind == "flatten":
        if ndim == 0 or draw(st.booleans()):
            return "flatten()", lambda t: t.flatten(), lambda a: a.reshape(a.size)
        s = draw(st.integers(0, ndim - 1))
        e = draw(st.integers(s, ndim - 1))
        new = shape[:s] + (math.prod(shape[s:e + 1]),) + shape[e + 1:]
        ss, es = axis_of(s), axis_of(e)
        if draw(st.booleans()):
            return f"flatten({ss}, {es})", lambda t: t.flatten(ss, es), lambda a: a.reshape(new)
        return f"flatten(start_dim={ss}, end_dim={es})", lambda t: t.flatten(start_dim=ss, end_dim=es), \
            lambda a: a.reshape(new)
    if kind == "broadcast_to":
        lead = tuple(draw(st.lists(st.integers(0, 3), max_size=2)))
        target = lead + tuple(draw(st.integers(0, 3)) if e == 1 else e for e in shape)
        return f"broadcast_to {target}", lambda t: t.broadcast_to(target), lambda a: np.broadcast_to(a, target)
    # split: a list of pieces
    if ndim == 0:
        return "flatten()", lambda t: t.flatten(), lambda a: a.reshape(1)
    axis = draw(st.integers(0, ndim - 1))
    extent = shape[axis]
    if draw(st.booleans()):
        how = draw(st.sampled_from(divisors(extent)))
    else:
        how = draw(st.lists(st.integers(-extent - 2, extent + 2), max_size=4))
    ax = axis_of(axis)
    kw = draw(st.sampled_from(["axis", "dim"]))
    return f"split({how}, {kw}={ax})", lambda t: t.split(how, **{kw: ax}), lambda a: np.split(a, how, ax)


def check_view(result, want, operand, itemsize):
    """The result has NumPy's values; it shares the operand's elements exactly when NumPy's result
    shares the array's, and then shows NumPy's strides; a copy is dense."""
    assert result.dtype == operand.dtype
    assert_values_equal(result.to_numpy(), np.asarray(want))
    base = np.asarray(operand)
    shares = np.shares_memory(want, base)
    assert np.shares_memory(np.asarray(result), base) == shares
    if want.size == 0:
        return
    if shares:
        assert result.strides == [s // itemsize for s in want.strides]
    else:
        assert is_dense_block(result.shape, result.strides)


# ---- values, strides and sharing ------------------------------------------------------------


@settings(max_examples=400, deadline=None)
@given(operands(), st.data())
def test_views_match_numpy_and_share_the_elements(operand, data):
    t, dtype = operand
    name, view, np_view = data.draw(view_ops(tuple(t.shape)), label="op")
    base = np.asarray(t)
    want = np_view(base)
    got = view(t)
    itemsize = NP_DTYPE[dtype].itemsize
    if isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), name
        for g, w in zip(got, want):
            check_view(g, w, t, itemsize)
    else:
        check_view(got, want, t, itemsize)
        assert np.shares_memory(want, base) or want.size == 0 or name.startswith(("reshape", "flatten")), name


@settings(max_examples=300, deadline=None)
@given(operands(dtypes=("f32",), min_dims=1), st.data())
def test_reshape_copies_exactly_when_numpy_copies(operand, data):
    t, _ = operand
    s = data.draw(same_count_shapes(tuple(t.shape)))
    base = np.asarray(t)
    want = base.reshape(s)
    r = t.reshape(s)
    if t.size:
        assert np.shares_memory(np.asarray(r), base) == np.shares_memory(want, base), (t.strides, s)
    assert_values_equal(r.to_numpy(), want)


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_transpose_and_reshape_are_views_of_a_large_tensor(dtype):
    x = (np.arange(2**20, dtype=np.float32).reshape(1024, 1024) % 256).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    for v in (t.transpose(0, 1), t.T, t.mT, t.reshape([256, 4096]), t.flatten(), t.permute(1, 0),
              t.expand_dims(0), t.broadcast_to([2, 1024, 1024]), t.split(4, axis=1)[3], t[::-1].reshape([1024, 1024])):
        assert np.shares_memory(np.asarray(v), np.asarray(t))
    assert t.T.strides == [1, 1024]
    assert t.transpose(0, 1).reshape([2**20]).strides == [1]  # a copy, row-major


def test_strides_of_reshaped_and_transposed_tensors():
    t = Tensor(np.arange(6.0).reshape(2, 3))
    tt = t.transpose(0, 1)
    assert (tt.shape, tt.strides) == ([3, 2], [1, 3])
    assert t.reshape([3, 2]).strides == [2, 1]
    assert t.reshape([6, 1]).strides == [1, 1]
    assert tt.reshape([6]).strides == [1]  # a copy
    assert tt.reshape([3, 2]).strides == [1, 3]  # the same shape: the same view
    assert tt.reshape([3, 1, 2]).strides == [1, 6, 3]  # NumPy's strides for this view
    assert Tensor(np.zeros((0, 3))).reshape([3, 0]).strides == [0, 0]  # empty tensors: all zero


def test_the_operand_outlives_nothing():
    """A view keeps the elements alive after the tensor it came from is gone."""
    t = Tensor(np.arange(12.0).reshape(3, 4))
    views = [t.T, t.reshape([2, 6]), t.split(2, axis=1)[1], t.broadcast_to([2, 3, 4]).mT]
    del t
    np.testing.assert_array_equal(views[0].to_numpy(), np.arange(12.0).reshape(3, 4).T)
    np.testing.assert_array_equal(views[2].to_numpy(), np.arange(12.0).reshape(3, 4)[:, 2:])
    np.testing.assert_array_equal(views[3].to_numpy()[1], np.arange(12.0).reshape(3, 4).T)


# ---- gradients ------------------------------------------------------------------------------


def positions(shape):
    return np.arange(math.prod(shape)).reshape(shape)


def scattered(shape, taken, weights):
    """Zeros of `shape` with each weight added at the position it was taken from."""
    out = np.zeros(math.prod(shape))
    for idx, w in zip(taken, weights):
        np.add.at(out, np.asarray(idx).ravel(), np.asarray(w, np.float64).ravel())
    return out.reshape(shape)


@settings(max_examples=250, deadline=None)
@given(operands(dtypes=FLOAT_DTYPES, requires_grad=True), st.data())
def test_gradients_flow_back_to_the_operand(operand, data):
    """Through a chain of one to three views (views of views), with only some of split's pieces
    in the loss: the gradient is the loss weights at the positions they were taken from."""
    x, dtype = operand
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    y, idx = x, positions(tuple(x.shape))
    for _ in range(data.draw(st.integers(1, 3))):
        _, view, np_view = data.draw(view_ops(tuple(y.shape)))
        y, idx = view(y), np_view(idx)
        if isinstance(y, list):
            pick = data.draw(st.integers(0, len(y) - 1))
            y, idx = y[pick], idx[pick]
    w = rng.integers(-2, 3, idx.shape).astype(NP_DTYPE[dtype])
    (y * Tensor(w, dtype=dtype)).sum().backward()
    want = scattered(tuple(x.shape), [idx], [w])
    assert x.grad().dtype == NP_DTYPE[dtype]
    # Sums over broadcast axes are exact in float32; a 16-bit one is rounded (once per sum).
    np.testing.assert_allclose(x.grad().astype(np.float64), want, rtol=0 if dtype == "f32" else 1e-2)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("how", [3, [1, 4], [4, 1], [5, 1, 6, 2, 7], [-2, 20], [0, 0, 9]])
@pytest.mark.parametrize("used", [(0,), (-1,), (0, -1), "all"])
def test_split_gradients_land_in_their_positions(dtype, how, used):
    """Pieces that take part in the loss pass their gradients back; unused ones give zeros.
    Unordered split points overlap (NumPy's slices), and the overlaps add up."""
    x = Tensor(np.ones((2, 9)), dtype=dtype, requires_grad=True)
    pieces = x.split(how, axis=-1)
    chosen = range(len(pieces)) if used == "all" else [u % len(pieces) for u in used]
    loss = None
    taken, weights = [], []
    idx = np.split(positions((2, 9)), how, axis=-1)
    for k in chosen:
        w = np.full(pieces[k].shape, k + 1.0)
        term = (pieces[k] * Tensor(w, dtype=dtype)).sum()
        loss = term if loss is None else loss + term
        taken.append(idx[k])
        weights.append(w)
    loss.backward()
    np.testing.assert_array_equal(x.grad().astype(np.float64), scattered((2, 9), taken, weights))


def test_split_pieces_used_twice_and_split_again():
    x = Tensor(np.arange(12.0).reshape(3, 4), requires_grad=True)
    a, b = x.split([1], axis=0)
    c, d = b.split(2, axis=1)
    loss = (a * 2.0).sum() + (c * d).sum() + (c * 3.0).sum()
    loss.backward()
    v = np.arange(12.0).reshape(3, 4)
    want = np.zeros((3, 4))
    want[0] = 2.0
    want[1:, :2] = v[1:, 2:] + 3.0
    want[1:, 2:] = v[1:, :2]
    np.testing.assert_array_equal(x.grad(), want)


def test_broadcast_gradient_is_summed_back_and_matches_finite_differences():
    from helpers import numeric_gradient

    rng = np.random.default_rng(5)
    v = rng.standard_normal((3, 1)).astype(np.float32)
    w = rng.standard_normal((2, 3, 4)).astype(np.float32)
    x = Tensor(v, requires_grad=True)
    ((x.broadcast_to([2, 3, 4]).mT.exp()) * Tensor(w.transpose(0, 2, 1))).sum().backward()
    want = numeric_gradient(lambda a: np.exp(np.broadcast_to(a, (2, 3, 4))) * w, v.astype(np.float64))
    np.testing.assert_allclose(x.grad(), want, rtol=1e-4)


# ---- the recording rule, and failures that leave nothing behind -----------------------------


VIEW_CALLS = {
    "reshape": lambda t: t.reshape([3, 2]),
    "reshape copy": lambda t: t.T.reshape([6]),
    "transpose": lambda t: t.transpose(1, 0),
    "T": lambda t: t.T,
    "mT": lambda t: t.mT,
    "permute": lambda t: t.permute(1, 0),
    "squeeze": lambda t: t.reshape([1, 6]).squeeze(0),
    "expand_dims": lambda t: t.expand_dims((0, -1)),
    "flatten": lambda t: t.flatten(),
    "broadcast_to": lambda t: t.broadcast_to([4, 2, 3]),
    "split": lambda t: t.split(3, axis=1)[2],
}


@pytest.mark.parametrize("name", VIEW_CALLS)
@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_views_record_only_when_the_operand_requires_gradients(name, dtype):
    rg = dtype != "bool"
    x = nt.Tensor(np.ones((2, 3)), dtype=dtype, requires_grad=rg)
    before = nt.tape_size()
    r = VIEW_CALLS[name](x)
    assert r.requires_grad == rg and (nt.tape_size() > before) == rg
    with nt.Tensor.no_grad():
        before = nt.tape_size()
        r = VIEW_CALLS[name](x)
        assert not r.requires_grad and nt.tape_size() == before
    plain = nt.Tensor(np.ones((2, 3)), dtype=dtype)
    before = nt.tape_size()
    assert not VIEW_CALLS[name](plain).requires_grad and nt.tape_size() == before


X23 = np.arange(6.0).reshape(2, 3)
ERRORS = [
    ("reshape count", lambda t: t.reshape([4]), ValueError, r"cannot reshape array of shape \[2, 3\]"),
    ("transpose axis", lambda t: t.transpose(0, 2), IndexError, "cannot transpose axis 2"),
    ("mT of a vector", lambda t: t.mT, ValueError, "mT: .* 1 dimension"),
    ("mT of a scalar", lambda t: t.mT, ValueError, "mT: .* 0 dimensions"),
    ("permute too few", lambda t: t.permute(0), ValueError, "'axes' has 1 axes but the tensor has 2"),
    ("permute repeated", lambda t: t.permute(1, 1), ValueError, "repeated axis 1"),
    ("permute out of range", lambda t: t.permute(0, -3), IndexError, "axis -3 in argument 'axes'"),
    ("permute type", lambda t: t.permute(0, 1.0), TypeError, "float"),
    ("permute bool", lambda t: t.permute(True, False), TypeError, "axis"),
    ("permute keyword", lambda t: t.permute(axes=(1, 0)), TypeError, "no keyword"),
    ("squeeze extent", lambda t: t.squeeze(1), ValueError, "size not equal to one: axis 1 of shape \\[2, 3\\]"),
    ("squeeze range", lambda t: t.squeeze(dim=2), IndexError, "axis 2 in argument 'axis'"),
    ("squeeze type", lambda t: t.squeeze("0"), TypeError, "str"),
    ("squeeze both spellings", lambda t: t.squeeze(axis=0, dim=0), TypeError, "both 'axis' and its alias 'dim'"),
    ("expand_dims range", lambda t: t.expand_dims(3), IndexError, "axis 3 in argument 'axis'"),
    ("expand_dims repeated", lambda t: t.expand_dims((0, -4)), ValueError, "repeated axis 0"),
    ("expand_dims None", lambda t: t.expand_dims(None), TypeError, "'axis' must be an int or a tuple"),
    ("expand_dims missing", lambda t: t.expand_dims(), TypeError, "missing required argument 'axis'"),
    ("flatten order", lambda t: t.flatten(1, 0), ValueError, "'start_axis' .* after argument 'end_axis'"),
    ("flatten range", lambda t: t.flatten(end_dim=2), IndexError, "axis 2 in argument 'end_axis'"),
    ("broadcast_to extent", lambda t: t.broadcast_to([2, 4]), ValueError, r"\[2, 3\] to shape \[2, 4\]"),
    ("broadcast_to fewer axes", lambda t: t.broadcast_to([3]), ValueError, "argument 'shape'"),
    ("broadcast_to negative", lambda t: t.broadcast_to([2, -3]), OverflowError, "negative"),
    ("split division", lambda t: t.split(2, axis=1), ValueError, "does not result in an equal division"),
    ("split zero sections", lambda t: t.split(0), ValueError, "sections must be larger than 0"),
    ("split axis", lambda t: t.split(1, axis=-3), IndexError, "axis -3 in argument 'axis'"),
    ("split type", lambda t: t.split(1.5), TypeError, "float"),
    ("split point type", lambda t: t.split([1, "2"]), TypeError, "str"),
    ("split both spellings", lambda t: t.split(1, axis=0, dim=0), TypeError, "alias 'dim'"),
]


# Operands other than the [2, 3] tensor, made before the refused call.
OPERAND = {"mT of a vector": lambda t: t[0], "mT of a scalar": lambda t: t[0, 0]}


@pytest.mark.parametrize("name,call,exc,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_refusals_record_nothing(name, call, exc, message):
    x = OPERAND.get(name, lambda t: t)(nt.Tensor(X23, requires_grad=True))
    before = nt.tape_size()
    with pytest.raises(exc, match=message):
        call(x)
    assert nt.tape_size() == before


@pytest.mark.parametrize("shape,how,axis", [((5,), [2, -1], 0), ((0, 3), 3, 1), ((4, 0), [0, 7], 0), ((3,), [], 0)])
def test_split_edge_cases_match_numpy(shape, how, axis):
    a = np.arange(math.prod(shape), dtype=np.float32).reshape(shape)
    got = Tensor(a).split(how, axis)
    want = np.split(a, how, axis)
    assert [g.shape for g in got] == [list(w.shape) for w in want]
    for g, w in zip(got, want):
        assert_values_equal(g.to_numpy(), w)


def test_split_takes_a_numpy_array_of_points_and_numpy_integers():
    a = np.arange(10.0, dtype=np.float32)
    for how in (np.array([3, 7]), (3, 7), [np.int64(3), 7]):
        assert [p.shape for p in Tensor(a).split(how)] == [[3], [4], [3]]
    assert len(Tensor(a).split(np.int32(5))) == 5


def test_more_sections_than_memory_can_hold_is_a_memory_error():
    with pytest.raises(MemoryError):
        Tensor(np.zeros((0,), np.float32)).split(10**18)


def test_views_of_a_large_tensor_cost_no_copy():
    """100 views of a 16 MB tensor take far less than one copy of it would (about 2 ms each)."""
    import time

    t = Tensor(np.zeros((2048, 2048), np.float32))
    calls = [lambda: t.reshape([1024, 4096]), lambda: t.transpose(0, 1), lambda: t.T, lambda: t.mT,
             lambda: t.permute(1, 0), lambda: t.expand_dims(0).squeeze(0), lambda: t.flatten(),
             lambda: t[:1].broadcast_to([2048, 2048]), lambda: t.split(4, axis=1)]
    for call in calls:
        best = min(_timed(call, time) for _ in range(5))
        assert best < 0.02, best


def _timed(call, time):
    start = time.perf_counter()
    for _ in range(100):
        call()
    return time.perf_counter() - start


def test_numpy_squeeze_calls_the_tensor_method():
    t = Tensor(np.arange(3.0).reshape(1, 3, 1))
    r = np.squeeze(t, axis=0)
    assert isinstance(r, Tensor) and r.shape == [3, 1]
    assert np.shares_memory(np.asarray(r), np.asarray(t))
