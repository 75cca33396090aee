"""Indexing: t[key] against NumPy's result for the same key on random shapes, layouts and keys;
basic indices are views of the operand's storage (no copy), selections by an integer array are
copies; both are differentiable (gradients against NumPy's scatter-add, central differences and
PyTorch when it is installed); len() and iteration over the first axis; the refusals."""

import collections.abc
import gc
import operator

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from norva_core import Tensor
from helpers import (
    ALL_DTYPES,
    FLOAT_DTYPES,
    NP_DTYPE,
    VIEWS,
    assert_tensor_equal,
    assert_values_equal,
    element_arrays,
    index_keys,
    is_dense_block,
    layout_tensor,
    permutations_of,
)


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


def has_array(key):
    items = key if isinstance(key, tuple) else (key,)
    return any(isinstance(i, list) or (isinstance(i, np.ndarray) and i.ndim > 0) for i in items)


def probe_strides(shape, strides, key):
    """The strides NumPy gives a basic index of an array with these element strides (a 0-d
    integer array taken as the integer it holds, as norva takes it)."""
    if isinstance(key, tuple):
        key = tuple(int(i) if isinstance(i, np.ndarray) else i for i in key)
    elif isinstance(key, np.ndarray):
        key = int(key)
    lo = sum(min(0, (e - 1) * s) for e, s in zip(shape, strides) if e)
    hi = sum(max(0, (e - 1) * s) for e, s in zip(shape, strides) if e)
    buf = np.zeros(hi - lo + 1, np.int8)
    base = np.lib.stride_tricks.as_strided(buf[-lo:], shape, strides)
    return base[key].strides


@st.composite
def indexed(draw, dtypes=ALL_DTYPES, arrays=True, max_dims=4):
    dtype = draw(st.sampled_from(dtypes))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=max_dims, min_side=0, max_side=4))
    x = draw(element_arrays(dtype, shape))
    perm = draw(permutations_of(len(shape)))
    view = draw(st.sampled_from(VIEWS))
    key = draw(index_keys(shape, arrays=arrays))
    return dtype, x, perm, view, key


# ---- values ----

@settings(max_examples=300)
@given(indexed())
def test_results_match_numpy(case):
    dtype, x, perm, view, key = case
    t = layout_tensor(x, dtype, perm, view=view)
    r = t[key]
    expected = x[key]
    assert_tensor_equal(r, expected, dtype)
    assert r.requires_grad is False
    if has_array(key):
        # A selection by an integer array is a fresh row-major copy.
        assert is_dense_block(r.shape, r.strides)
    else:
        # A basic index is a view: its strides step through the operand's own elements.
        want = probe_strides(t.shape, t.strides, key)
        assert [s for s, e in zip(r.strides, r.shape) if e > 1] == [
            s for s, e in zip(want, expected.shape) if e > 1]


@settings(max_examples=100)
@given(indexed(arrays=False), st.data())
def test_views_of_views_match_numpy(case, data):
    dtype, x, perm, view, key = case
    t = layout_tensor(x, dtype, perm, view=view)
    first = t[key]
    second_key = data.draw(index_keys(x[key].shape))
    assert_tensor_equal(first[second_key], x[key][second_key], dtype)


@pytest.mark.parametrize(
    "key",
    [
        (0, slice(None), [1, 2]),  # integer and array apart: the array's axis leads
        ([1, 0], slice(None), 0),
        (0, None, [1, 2]),
        (0, Ellipsis, [1]),
        (Ellipsis, 0, [2, 0]),  # adjacent: the array's axis stays in place
        (slice(None), 1, [0, 0, 3]),
        (slice(None), [1, 2], 3),
        (None, [1, 0]),
        (np.array([[1, 0], [0, 1]]), slice(None, None, -1)),
        (1, slice(None), np.array([[3], [0]])),
        ([], Ellipsis),
        (np.array(1), slice(1, None)),  # a 0-d integer array is an integer
        (np.uint8(1), -1, -2),
        (),
        Ellipsis,
        None,
    ],
)
def test_numpy_placement_rules(key):
    x = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
    for view in (None, "reversed"):
        assert_tensor_equal(layout_tensor(x, "f32", view=view)[key], x[key])


def test_step_and_reversal_are_views():
    x = np.arange(60, dtype=np.float32).reshape(3, 4, 5)
    t = Tensor(x)
    v = t[::-1, 1::2, ::-2]
    assert v.shape == [3, 2, 3]
    assert v.strides == [-20, 10, -2]
    assert_tensor_equal(v, x[::-1, 1::2, ::-2])
    assert t[1].strides == [5, 1] and t[:, 2].strides == [20, 1] and t[None].strides == [0, 20, 5, 1]


def test_view_keeps_its_storage_alive():
    x = np.arange(1000, dtype=np.float32).reshape(10, 100)
    t = Tensor(x)
    v = t[3:8:2, ::-3]
    w = v[1:, 5:]  # a view of a view refers to the owner directly
    del t
    gc.collect()
    junk = [Tensor(np.full((10, 100), -1.0, np.float32)) for _ in range(20)]  # reuse freed memory
    assert_tensor_equal(v, x[3:8:2, ::-3])
    del v
    gc.collect()
    junk += [Tensor(np.full((10, 100), -2.0, np.float32)) for _ in range(20)]
    assert_tensor_equal(w, x[3:8:2, ::-3][1:, 5:])


@pytest.mark.parametrize("key", [(slice(None, None, -1), slice(1, None, 2)), (slice(1, 3),),
                                 (slice(None), slice(None, None, -1)), (slice(None, None, 2), 2, None)])
def test_results_of_views_are_owned_and_dense(key):
    x = np.arange(24, dtype=np.float32).reshape(4, 6)
    v = Tensor(x)[key]
    xv = x[key]
    results = [(v + 1.0, xv + 1.0), (v * v, xv * xv), (v - v, xv - xv), (v[[1, 0]], xv[[1, 0]]), (v > 5.0, xv > 5.0),
               (v.zeros_like(), np.zeros_like(xv)), (v.ones_like(), np.ones_like(xv))]
    for r, want in results:
        assert is_dense_block(r.shape, r.strides), r.strides
        assert_tensor_equal(r, want)
    # The shape views of a view are views again, with NumPy's strides; a reshape that cannot view
    # the layout is a dense copy, as NumPy's.
    flat = xv.reshape(-1)
    for r, want in [(v.reshape([xv.size]), flat), (v.transpose(0, 1), np.swapaxes(xv, 0, 1))]:
        assert_tensor_equal(r, want)
        shares = np.shares_memory(want, xv)
        assert np.shares_memory(np.asarray(r), np.asarray(v)) == shares
        if shares:
            assert r.strides == [s // 4 for s in want.strides]
        else:
            assert is_dense_block(r.shape, r.strides), r.strides


# ---- gradients ----

def scatter(shape, key, g):
    out = np.zeros(shape, np.float64)
    np.add.at(out, key, g.astype(np.float64))
    return out


@settings(max_examples=200)
@given(indexed(dtypes=FLOAT_DTYPES), st.data())
def test_gradient_lands_in_the_selected_positions(case, data):
    dtype, _, perm, view, key = case
    shape = case[1].shape
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    x = rng.integers(-4, 5, shape).astype(NP_DTYPE[dtype])
    t = layout_tensor(x, dtype, perm, requires_grad=True, view=view)
    y = t[key]
    assert y.requires_grad
    w = rng.integers(-3, 4, tuple(y.shape)).astype(NP_DTYPE[dtype])
    (y * Tensor(w, dtype=dtype)).backward()
    g = t.grad()
    assert g.dtype == NP_DTYPE[dtype] and g.shape == shape
    assert_values_equal(g, scatter(shape, key, w).astype(NP_DTYPE[dtype]))


@settings(max_examples=60)
@given(indexed(dtypes=("f32",), max_dims=3), st.data())
def test_gradient_matches_finite_differences(case, data):
    """d sum(w * t[key]) / dt by central differences in float64 of the library's own forward
    step (small integers and h = 0.5 keep every evaluation exact)."""
    _, _, perm, view, key = case
    shape = case[1].shape
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    x = rng.integers(-4, 5, shape).astype(np.float32)
    t = layout_tensor(x, "f32", perm, requires_grad=True, view=view)
    y = t[key]
    w = rng.integers(-3, 4, tuple(y.shape)).astype(np.float32)
    (y * Tensor(w)).backward()

    def f(v):
        return float(np.sum(Tensor(v)[key].to_numpy().astype(np.float64) * w))

    fd = np.zeros(shape)
    for idx in np.ndindex(*shape):
        hi, lo = x.copy(), x.copy()
        hi[idx] += 0.5
        lo[idx] -= 0.5
        fd[idx] = f(hi) - f(lo)
    np.testing.assert_array_equal(t.grad().astype(np.float64), fd)


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
def test_repeated_positions_accumulate_in_binary32(dtype):
    """Gradients of a repeated position are summed in binary32 and rounded once: added one by one
    in the 16-bit type, 1 + 2**-12 would stay 1 every time."""
    n = 4096
    x = Tensor(np.zeros(3, NP_DTYPE[dtype]), dtype=dtype, requires_grad=True)
    y = x[[1] * (n + 1) + [2]]
    w = np.full(n + 2, 2.0**-12, np.float32)
    w[0] = 1.0
    (y * Tensor(w.astype(NP_DTYPE[dtype]), dtype=dtype)).backward()
    g = x.grad()
    want = np.array([0.0, 1.0 + n * 2.0**-12, 2.0**-12], np.float32).astype(NP_DTYPE[dtype])
    assert_values_equal(g, want)
    assert float(g[1]) > 1.0


def test_gradients_match_pytorch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(11)
    x = rng.standard_normal((4, 5, 6)).astype(np.float32)
    keys = [(slice(1, None), 2), (Ellipsis, [0, 0, 5]), ([3, 1, 3], slice(None, 4)), (None, 1, slice(None, None, 2)),
            (Ellipsis, 1, [0, 2])]  # (PyTorch places the selected axis of (0, :, [1, 2]) unlike NumPy)
    for key in keys:
        Tensor.clear_graph()
        t = Tensor(x, requires_grad=True)
        y = t[key]
        w = rng.standard_normal(tuple(y.shape)).astype(np.float32)
        (y * Tensor(w)).backward()
        tt = torch.tensor(x, dtype=torch.float64, requires_grad=True)
        (tt[key] * torch.tensor(w, dtype=torch.float64)).sum().backward()
        np.testing.assert_allclose(t.grad(), tt.grad.numpy(), rtol=1e-6, atol=1e-6)


def test_gradient_through_a_chain_of_views_and_operations():
    x = np.arange(1.0, 13.0, dtype=np.float32).reshape(3, 4)
    t = Tensor(x, requires_grad=True)
    y = (t[::-1] * 2.0)[1:, ::2] + t[0, [1, 1]]
    y.backward()
    want = np.zeros((3, 4), np.float32)
    want[:2, ::2] += 2.0
    want[0, 1] += 4.0  # two rows of y, twice each
    assert_values_equal(t.grad(), want)


def test_bool_tensors_index_and_pass_gradients():
    x = np.array([[True, False, True], [False, True, True]])
    t = Tensor(x, dtype="bool", requires_grad=True)
    assert_tensor_equal(t[:, ::-1], x[:, ::-1])
    assert_tensor_equal(t[[1, 1, 0]], x[[1, 1, 0]])
    t[[1, 1], 1:].backward()
    assert_values_equal(t.grad(), np.array([[False, False, False], [False, True, True]]))


def test_failed_index_keeps_the_recorded_node():
    # The node is recorded first, as for every recorded operation; a later graph still works.
    t = Tensor(np.ones((2, 3), np.float32), requires_grad=True)
    with pytest.raises(IndexError):
        t[2]
    y = t[1] * 3.0
    y.backward()
    assert_values_equal(t.grad(), np.array([[0, 0, 0], [3, 3, 3]], np.float32))


# ---- len and iteration ----

@pytest.mark.parametrize("shape", [(3,), (2, 3), (0, 4), (1, 0), (4, 1, 2)])
def test_len_and_iteration(shape):
    x = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    t = Tensor(x)
    assert len(t) == shape[0]
    rows = list(t)
    assert len(rows) == shape[0]
    for r, xr in zip(rows, x):
        assert_tensor_equal(r, xr)
    it = iter(t)
    assert iter(it) is it
    assert list(it) == [] or shape[0] > 0
    assert next(iter(t), None) is None or shape[0] > 0


def test_iteration_rows_are_differentiable_views():
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    t = Tensor(x, requires_grad=True)
    total = None
    for k, row in enumerate(t):
        assert row.requires_grad and row.strides == [1]
        total = row * float(k + 1) if total is None else total + row * float(k + 1)
    total.backward()
    assert_values_equal(t.grad(), np.array([[1, 1], [2, 2], [3, 3]], np.float32))


def test_zero_dimensional_tensor_has_no_length_and_no_iteration():
    t = Tensor(2.0)
    with pytest.raises(TypeError, match="len\\(\\) of a 0-d tensor"):
        len(t)
    with pytest.raises(TypeError, match="iteration over a 0-d tensor"):
        iter(t)
    assert_tensor_equal(t[()], np.float32(2.0))
    assert_tensor_equal(t[None], np.array([2.0], np.float32))
    assert_tensor_equal(t[...], np.float32(2.0))


def test_tensor_is_not_a_sequence_of_integers():
    t = Tensor([1.0, 2.0])
    assert not isinstance(t, collections.abc.Sequence)
    with pytest.raises(TypeError):
        Tensor(np.zeros(2, np.float32)).reshape(Tensor([2.0]))
    with pytest.raises(TypeError):
        operator.index(t)


# ---- refusals ----

@pytest.mark.parametrize(
    "key,kind,message",
    [
        (3, IndexError, "index 3 is out of bounds for axis 0 with size 3"),
        (-4, IndexError, "index -4 is out of bounds for axis 0 with size 3"),
        ((0, 4), IndexError, "index 4 is out of bounds for axis 1 with size 4"),
        ((Ellipsis, -5), IndexError, "index -5 is out of bounds for axis 1 with size 4"),
        ((None, 0, 9), IndexError, "index 9 is out of bounds for axis 1 with size 4"),
        ([0, 3], IndexError, "index 3 is out of bounds for axis 0 with size 3"),
        ((slice(None), [1, -5]), IndexError, "index -5 is out of bounds for axis 1 with size 4"),
        ((0, 0, 0), IndexError, "too many indices for tensor: tensor is 2-dimensional, but 3 were indexed"),
        ((Ellipsis, 0, Ellipsis), IndexError, "an index can only have a single ellipsis"),
        (2**70, IndexError, "cannot fit"),
        (1.0, IndexError, "only integers, slices"),
        ("0", IndexError, "only integers, slices"),
        ({0}, IndexError, "only integers, slices"),
        (np.array([0.0]), IndexError, "must be of integer type"),
        ([0.5, 1], IndexError, "must be of integer type"),
        (True, TypeError, "boolean masks are not supported"),
        (np.bool_(False), TypeError, "boolean masks are not supported"),
        (np.array([True, False, True]), TypeError, "boolean masks are not supported"),
        ([True, False, True], TypeError, "boolean masks are not supported"),
        (([0], [1]), TypeError, "only one integer array"),
        ((np.array([0]), slice(None), np.array([1])), TypeError, "only one integer array"),
        (Tensor([0.0]), TypeError, "a Tensor cannot index a tensor"),
        (slice(None, None, 0), ValueError, "slice step cannot be zero"),
        (slice("a", None), TypeError, "slice indices must be integers"),
    ],
)
def test_refusals(key, kind, message):
    t = Tensor(np.zeros((3, 4), np.float32))
    with pytest.raises(kind, match=message.replace("(", "\\(").replace(")", "\\)").replace("[", "\\[")):
        t[key]


def test_numpy_refuses_what_norva_calls_out_of_bounds():
    # The messages name the operand's axis the way NumPy's do.
    x = np.zeros((3, 4))
    for key in [3, (0, 4), (Ellipsis, -5), ([0, 3],)]:
        with pytest.raises(IndexError) as np_err:
            x[key]
        with pytest.raises(IndexError) as err:
            Tensor(x)[key]
        assert str(err.value).replace("tensor", "array") == str(np_err.value)
