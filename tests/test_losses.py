"""softmax, log_softmax, cross_entropy and mse_loss of nn.functional: values against float64
references, stability for large logits, 16-bit results rounded once, layouts, argument checks,
and gradients against finite differences in float64 and against PyTorch."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from helpers import FLOAT_DTYPES, NP_DTYPE, assert_tensor_equal, layout_tensor, numeric_gradient, permutations_of
from norva_core import Tensor, nn

F = nn.functional


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


# ---- float64 references ----------------------------------------------------------------------


def log_softmax64(x, axis=-1):
    x = np.asarray(x, np.float64)
    m = np.max(x, axis=axis, keepdims=True, initial=-np.inf)
    with np.errstate(divide="ignore", invalid="ignore"):
        return x - m - np.log(np.sum(np.exp(x - m), axis=axis, keepdims=True))


def softmax64(x, axis=-1):
    return np.exp(log_softmax64(x, axis))


def cross_entropy64(x, target):
    ls = log_softmax64(x)
    if isinstance(target, np.ndarray) and target.dtype.kind == "f":
        return -np.mean(np.sum(target * ls, axis=-1))
    t = np.asarray(target)
    picked = np.take_along_axis(ls, t[..., None], axis=-1)[..., 0]
    return -np.mean(picked)


def mse64(a, b):
    return np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2)


ULP_TOL = {"f32": 4e-7 * 8, "f16": 2**-10, "bf16": 2**-7}


def assert_close_to(result, expected64, dtype, atol=0.0):
    """A result within a few binary32 ulps of the float64 value, or (16-bit) within one unit of the
    16-bit type's last place: the binary32 value is rounded once."""
    assert type(result) is Tensor and result.dtype == dtype
    got = result.to_numpy().astype(np.float64)
    assert got.shape == np.shape(expected64)
    np.testing.assert_allclose(got, expected64, rtol=ULP_TOL[dtype], atol=atol)


def rounded_input(x, dtype):
    return np.asarray(x, np.float32).astype(NP_DTYPE[dtype])


def assert_within_2_ulp(got, ref64, what="", near_zero=1e-4):
    """Binary32 results within 2 ulp (at the reference's magnitude) of the float64 values of the
    same binary32 inputs, or within 1e-7 absolute where the reference is below `near_zero` in
    magnitude (a result of cancellation, such as log_softmax of a dominant logit); infinities and
    NaNs where the reference has them. near_zero=0 asks for 2 ulp everywhere."""
    got = np.asarray(got, np.float64)
    ref64 = np.asarray(ref64, np.float64)
    assert got.shape == ref64.shape
    finite = np.isfinite(ref64)
    np.testing.assert_array_equal(got[~finite], ref64[~finite], err_msg=what)
    err = np.abs(got[finite] - ref64[finite])
    ulp = np.spacing(np.abs(ref64[finite]).astype(np.float32)).astype(np.float64)
    bad = (err > 2 * ulp) & ((err > 1e-7) | (np.abs(ref64[finite]) >= near_zero))
    assert not bad.any(), (what, got[finite][bad][:4], ref64[finite][bad][:4], (err / ulp)[bad][:4])


def hard_logit_rows():
    """Rows that tell accurate row functions apart: large logits of one sign (all near +-1e4, near
    1000), one dominant logit, logits a factor of two or more apart (x - max rounds in binary32),
    -inf entries, long rows whose sum of exponentials is near 1, and random rows."""
    rng = np.random.default_rng(20)
    rows = [np.array([[-1000.0, -1000.0], [500.0, 500.0], [1000.0, 0.0], [1e4, 1e4 - 1]]),
            np.array([[500.0, 500.0, 499.0], [30.1, 10.3, 9.7], [20.0, 9.7, -3.3]])]
    for loc, scale in [(0, 3), (0, 50), (1e4, 3), (-1e4, 3), (1e4, 0.01), (1000, 0.01), (-1000, 1), (500, 20), (15, 8)]:
        for n in (2, 3, 10, 257):
            rows.append(loc + rng.normal(0, scale, (6, n)))
    x = rng.normal(0, 5, (12, 9))
    x[rng.random(x.shape) < 0.4] = -np.inf
    x[:, 4] = rng.normal(0, 5, 12)  # at least one finite logit per row
    rows.append(x)
    return [r.astype(np.float32) for r in rows]


@pytest.mark.parametrize("log", [False, True])
def test_row_functions_are_within_2_ulp_forward_and_backward(log):
    """Against float64 computed from the same binary32 logits: a few ulp of error anywhere (in the
    row's exponentials, its sum, the logarithm, or the shift by the maximum) shows here."""
    f = F.log_softmax if log else F.softmax
    for x in hard_logit_rows():
        ref = log_softmax64(x)
        t = Tensor(x, requires_grad=True)
        y = f(t)
        # softmax involves no cancellation: 2 ulp everywhere, the smallest probabilities too.
        assert_within_2_ulp(y.to_numpy(), ref if log else np.exp(ref), f"forward {x[0][:3]}",
                            near_zero=1e-4 if log else 0)
        # An upstream gradient of mixed signs and magnitudes.
        g = np.random.default_rng(x.shape[1]).normal(0, 1, x.shape).astype(np.float32)
        (y * Tensor(g)).sum().backward()
        p = np.exp(ref)
        g64 = g.astype(np.float64)
        if log:
            expected = g64 - p * g64.sum(-1, keepdims=True)
        else:
            expected = p * (g64 - (p * g64).sum(-1, keepdims=True))
        assert_within_2_ulp(t.grad(), expected, f"backward {x[0][:3]}")
        Tensor.clear_graph()


def test_cross_entropy_is_within_2_ulp_forward_and_backward():
    rng = np.random.default_rng(7)
    for x in hard_logit_rows():
        ref = log_softmax64(x)
        for r in range(len(x)):
            finite = np.flatnonzero(np.isfinite(x[r]))
            target = int(rng.choice(finite))
            t = Tensor(x[r], requires_grad=True)
            loss = F.cross_entropy(t, target)
            assert_within_2_ulp(loss.to_numpy(), -ref[r, target], f"indices {x[r][:3]}")
            loss.backward()
            assert_within_2_ulp(t.grad(), np.exp(ref[r]) - np.eye(x.shape[1])[target], f"indices grad {x[r][:3]}")
            Tensor.clear_graph()
            if not np.isfinite(x[r]).all():
                continue  # 0 * -inf: the probability form is NaN there, as in PyTorch
            probs = rng.dirichlet(np.ones(x.shape[1])).astype(np.float32)
            t, p = Tensor(x[r], requires_grad=True), Tensor(probs, requires_grad=True)
            loss = F.cross_entropy(t, p)
            p64 = probs.astype(np.float64)
            assert_within_2_ulp(loss.to_numpy(), -(p64 * ref[r]).sum(), f"probabilities {x[r][:3]}")
            loss.backward()
            assert_within_2_ulp(t.grad(), np.exp(ref[r]) * p64.sum() - p64, f"probabilities grad {x[r][:3]}")
            assert_within_2_ulp(p.grad(), -ref[r], f"probabilities target grad {x[r][:3]}")
            Tensor.clear_graph()
        # The mean over several rows, rounded once.
        labels = np.array([int(rng.choice(np.flatnonzero(np.isfinite(row)))) for row in x])
        loss = F.cross_entropy(Tensor(x), labels)
        assert_within_2_ulp(loss.to_numpy(), cross_entropy64(x, labels), f"mean {x[0][:3]}")


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
def test_16_bit_row_functions_round_the_accurate_value_once(dtype):
    """A 16-bit result is the binary32 result rounded once: the same as rounding the float64
    reference, except where it lies within a binary32 ulp of a 16-bit rounding boundary."""
    for x in hard_logit_rows()[:6]:
        x16 = x.astype(NP_DTYPE[dtype])
        ref = log_softmax64(x16.astype(np.float64))
        got = F.log_softmax(Tensor(x16, dtype=dtype)).to_numpy().astype(np.float64)
        want = ref.astype(np.float32).astype(NP_DTYPE[dtype]).astype(np.float64)
        np.testing.assert_array_equal(got, want)


# ---- softmax and log_softmax -----------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("log", [False, True])
@pytest.mark.parametrize("axis", [-1, 0, 1, 2, -2])
@pytest.mark.parametrize("perm", [(0, 1, 2), (2, 0, 1)], ids=str)
def test_softmax_values(dtype, log, axis, perm):
    x = rounded_input(np.random.default_rng(1).normal(0, 3, (3, 7, 5)), dtype)
    t = layout_tensor(x, dtype, perm)
    f = F.log_softmax if log else F.softmax
    r = f(t, axis)
    assert r.strides == [35, 5, 1]  # row-major, whatever the operand's layout
    ref = log_softmax64(x.astype(np.float64), axis)
    assert_close_to(r, ref if log else np.exp(ref), dtype, atol=1e-6 if dtype == "f32" else 1e-3)
    assert_close_to(f(t, axis=axis), ref if log else np.exp(ref), dtype, atol=1e-6 if dtype == "f32" else 1e-3)


@settings(max_examples=100)
@given(data=st.data())
def test_softmax_random_shapes(data):
    dtype = data.draw(st.sampled_from(FLOAT_DTYPES), label="dtype")
    shape = data.draw(hnp.array_shapes(min_dims=1, max_dims=4, min_side=0, max_side=6), label="shape")
    x = rounded_input(np.random.default_rng(data.draw(st.integers(0, 2**32 - 1))).normal(0, 4, shape), dtype)
    axis = data.draw(st.integers(-len(shape), len(shape) - 1), label="axis")
    t = layout_tensor(x, dtype, data.draw(permutations_of(len(shape)), label="perm"))
    ref = log_softmax64(x, axis)
    atol = 1e-6 if dtype == "f32" else 2e-3
    assert_close_to(F.log_softmax(t, axis), ref, dtype, atol=atol * 10)
    s = F.softmax(t, axis)
    assert_close_to(s, np.exp(ref), dtype, atol=atol)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_large_logits_are_stable(dtype):
    assert_tensor_equal(F.log_softmax(Tensor([1000.0, 0.0], dtype=dtype)), np.array([0.0, -1000.0], np.float32)
                        .astype(NP_DTYPE[dtype]), dtype)
    assert_tensor_equal(F.softmax(Tensor([1000.0, 0.0], dtype=dtype)), np.array([1.0, 0.0], np.float32)
                        .astype(NP_DTYPE[dtype]), dtype)
    assert_tensor_equal(F.softmax(Tensor([-1000.0, -1000.0], dtype=dtype)), np.full(2, 0.5, NP_DTYPE[dtype]), dtype)
    # A logit of -inf has probability 0; a row holding NaN is NaN.
    assert_tensor_equal(F.softmax(Tensor([-np.inf, 0.0], dtype=dtype)), np.array([0.0, 1.0], NP_DTYPE[dtype]), dtype)
    assert np.isnan(F.softmax(Tensor([np.nan, 0.0], dtype=dtype)).to_numpy().astype(np.float32)).all()
    # Subnormal probabilities are rounded once, not flushed to zero.
    p = F.softmax(Tensor([0.0, -100.0])).to_numpy()
    assert p[1] == np.float32(np.exp(-100.0))


def test_softmax_rows_sum_to_one_for_long_rows():
    x = np.random.default_rng(2).normal(0, 2, (3, 5000)).astype(np.float32)
    s = F.softmax(Tensor(x)).to_numpy().astype(np.float64)
    np.testing.assert_allclose(s.sum(axis=1), 1.0, rtol=1e-5)


# ---- cross_entropy ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("shape", [(5,), (4, 6), (2, 3, 7), (1, 1)])
@pytest.mark.parametrize("form", ["int64", "uint8", "int32", "list", "probs"])
def test_cross_entropy_values(dtype, shape, form):
    rng = np.random.default_rng(3)
    x = rounded_input(rng.normal(0, 2, shape), dtype)
    classes = shape[-1]
    labels = rng.integers(0, classes, shape[:-1])
    if form == "probs":
        p = rounded_input(softmax64(rng.normal(0, 1, shape)), dtype)
        target, ref = Tensor(p, dtype=dtype), cross_entropy64(x, p.astype(np.float64))
    elif form == "list":
        target, ref = labels.tolist(), cross_entropy64(x, labels)
    else:
        target, ref = labels.astype(form), cross_entropy64(x, labels)
    r = F.cross_entropy(Tensor(x, dtype=dtype), target)
    assert r.shape == [] and not r.requires_grad
    assert_close_to(r, ref, dtype)


def test_cross_entropy_of_transposed_logits_and_rows():
    rng = np.random.default_rng(4)
    x = rng.normal(0, 2, (6, 9)).astype(np.float32)
    labels = rng.integers(0, 9, 6)
    t = layout_tensor(x, "f32", (1, 0))
    np.testing.assert_allclose(F.cross_entropy(t, labels).to_numpy(), cross_entropy64(x, labels), rtol=1e-6)
    x3 = rng.normal(0, 2, (2, 3, 4)).astype(np.float32)
    labels3 = rng.integers(0, 4, (2, 3))
    t3 = layout_tensor(x3, "f32", (2, 0, 1))
    np.testing.assert_allclose(F.cross_entropy(t3, labels3).to_numpy(), cross_entropy64(x3, labels3), rtol=1e-6)


def test_cross_entropy_of_large_logits_and_no_rows():
    assert F.cross_entropy(Tensor([[1000.0, 0.0]]), [0]).to_numpy() == 0.0
    assert F.cross_entropy(Tensor([[1000.0, 0.0]]), [1]).to_numpy() == 1000.0
    assert F.cross_entropy(Tensor([1.0, 2.0]), 1).shape == []  # one row: a 0-d target
    assert np.isnan(F.cross_entropy(Tensor(np.zeros((0, 3))), np.zeros(0, np.int64)).to_numpy())
    assert np.isnan(F.cross_entropy(Tensor(np.zeros((0, 3))), []).to_numpy())


@pytest.mark.parametrize("logits,target,kind,message", [
    (np.zeros((2, 3)), [0, 3], ValueError, "cross_entropy: class index 3 is out of range for 3 classes"),
    (np.zeros((2, 3)), [-1, 0], ValueError, "cross_entropy: class index -1 is out of range for 3 classes"),
    (np.zeros((2, 3)), [0, 1, 2], ValueError,
     "cross_entropy: the target's shape [3] must be the logits' shape without the class axis, [2]"),
    (np.zeros((2, 3)), [[0], [1]], ValueError,
     "cross_entropy: the target's shape [2, 1] must be the logits' shape without the class axis, [2]"),
    (np.zeros(()), 0, ValueError, "cross_entropy needs logits with a class axis (the last one), got shape []"),
    (np.zeros((2, 3)), [0.0, 1.0], TypeError, "cross_entropy(): target must be class indices (an integer array "
     "or a list of ints) or a Tensor of class probabilities, not an array of float64"),
    (np.zeros((2, 3)), np.array([True, False]), TypeError, "cross_entropy(): target must be class indices (an "
     "integer array or a list of ints) or a Tensor of class probabilities, not an array of bool"),
])
def test_cross_entropy_errors(logits, target, kind, message):
    with pytest.raises(kind) as e:
        F.cross_entropy(Tensor(logits), target)
    assert str(e.value) == message


@pytest.mark.parametrize("target, shown", [
    (np.array([2**64 - 1, 0], np.uint64), 2**64 - 1),
    (np.array([0, 2**63 + 1], np.uint64), 2**63 + 1),
    (np.array([[2**63], [0]], np.uint64).reshape(2), 2**63),
    ([2**63, 0], 2**63),  # NumPy infers float64
    ([0, 2**64], 2**64),  # NumPy infers object
    ([-(2**63) - 1, 1], -(2**63) - 1),
    ((2**70, 2**63), 2**70),
])
def test_cross_entropy_reports_the_index_as_passed(target, shown):
    """Indices beyond a 64-bit signed integer are named as the caller wrote them, not as they
    would wrap (2**64 - 1 is not "-1")."""
    with pytest.raises(ValueError) as e:
        F.cross_entropy(Tensor(np.zeros((2, 3))), target)
    assert str(e.value) == f"cross_entropy: class index {shown} is out of range for 3 classes"


def test_cross_entropy_unsigned_and_mixed_targets_that_fit():
    x = np.random.default_rng(3).normal(0, 1, (2, 3)).astype(np.float32)
    for target in (np.array([2, 0], np.uint64), np.array([2, 0], np.uint8), [np.int64(2), 0]):
        np.testing.assert_allclose(F.cross_entropy(Tensor(x), target).to_numpy(), cross_entropy64(x, [2, 0]),
                                   rtol=1e-6)
    with pytest.raises(TypeError, match="not an array of float64"):
        F.cross_entropy(Tensor(x), [2**63, 1.5])  # not all ints: not class indices
    with pytest.raises(ValueError, match="needs logits with a class axis"):
        F.cross_entropy(Tensor(1.0), np.uint64(2**64 - 1))


def test_cross_entropy_probability_errors():
    with pytest.raises(ValueError) as e:
        F.cross_entropy(Tensor(np.zeros((2, 3))), Tensor(np.zeros((2, 3)), dtype="f16"))
    assert str(e.value) == "Tensor DType mismatch during binary execution. Cannot operate between F32 and F16."
    with pytest.raises(ValueError) as e:
        F.cross_entropy(Tensor(np.zeros((2, 3))), Tensor(np.zeros(3)))
    assert str(e.value) == "cross_entropy: class probabilities of shape [3] must have the logits' shape [2, 3]"
    with pytest.raises(TypeError) as e:
        F.cross_entropy(Tensor(np.zeros((2, 3)), dtype="bool"), [0, 1])
    assert str(e.value) == "Tensor Dtype not supported for this operation: cross_entropy"
    with pytest.raises(TypeError) as e:
        F.cross_entropy([[0.0]], [0])
    assert e.value.__notes__ == ["while processing 'logits'"]


# ---- mse_loss --------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("sa,sb", [((4, 3), (4, 3)), ((4, 3), (3,)), ((2, 1, 3), (4, 1)), ((), (5,)), ((0, 3), (3,))])
def test_mse_loss_values(dtype, sa, sb):
    rng = np.random.default_rng(5)
    a, b = rounded_input(rng.normal(0, 1, sa), dtype), rounded_input(rng.normal(0, 1, sb), dtype)
    r = F.mse_loss(Tensor(a, dtype=dtype), Tensor(b, dtype=dtype))
    assert r.shape == []
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Mean of empty slice", RuntimeWarning)
        ref = mse64(a, b)
    if np.isnan(ref):
        assert np.isnan(r.to_numpy().astype(np.float32))
    else:
        assert_close_to(r, ref, dtype)


def test_mse_loss_errors():
    with pytest.raises(RuntimeError) as e:
        F.mse_loss(Tensor(np.zeros((2, 3))), Tensor(np.zeros((3, 2))))
    assert str(e.value) == "Shape mismatch: cannot broadcast [2, 3] and [3, 2]"
    with pytest.raises(ValueError) as e:
        F.mse_loss(Tensor([1.0]), Tensor([1.0], dtype="bf16"))
    assert str(e.value) == "Tensor DType mismatch during binary execution. Cannot operate between F32 and BF16."
    with pytest.raises(TypeError) as e:
        F.mse_loss(Tensor([True], dtype="bool"), Tensor([True], dtype="bool"))
    assert str(e.value) == "Tensor Dtype not supported for this operation: mse_loss"
    with pytest.raises(TypeError) as e:
        F.mse_loss(Tensor([1.0]), 1.0)
    assert e.value.__notes__ == ["while processing 'target'"]


@pytest.mark.parametrize("name,args", [("softmax", ("t", "axis")), ("log_softmax", ("t", "axis")),
                                       ("cross_entropy", ("logits", "target")),
                                       ("mse_loss", ("prediction", "target"))])
def test_functions_are_listed_and_take_keywords(name, args):
    assert name in nn.functional.__all__
    f = getattr(F, name)
    x = Tensor(np.ones((2, 3)))
    kwargs = {args[0]: x, args[1]: {"axis": 0, "target": [0, 1]}.get(args[1], x) if name != "mse_loss" else x}
    assert f(**kwargs).dtype == "f32"


@pytest.mark.parametrize("name", ["softmax", "log_softmax"])
def test_row_function_errors(name):
    f = getattr(F, name)
    with pytest.raises(IndexError) as e:
        f(Tensor(np.ones((2, 3))), 2)
    assert str(e.value) == f"Dimension out of range: cannot apply {name} along axis 2 of a tensor with 2 dimensions"
    with pytest.raises(TypeError) as e:
        f(Tensor([True], dtype="bool"))
    assert str(e.value) == f"Tensor Dtype not supported for this operation: {name}"
    with pytest.raises(TypeError):
        f(Tensor([1.0]), axis=0.5)


# ---- gradients -------------------------------------------------------------------------------


def norva_grads(fn, inputs, dtype, cot=None):
    """Gradients of sum(fn(*tensors) * cot) for tensors built from `inputs` (all requiring grad)."""
    ts = [Tensor(v, dtype=dtype, requires_grad=True) for v in inputs]
    out = fn(*ts)
    root = out if cot is None else out * Tensor(cot, dtype=dtype)
    root.backward()
    return [t.grad() for t in ts]


CASES = {
    "softmax": (lambda x: F.softmax(x, 0), lambda x: softmax64(x, 0)),
    "log_softmax": (lambda x: F.log_softmax(x), lambda x: log_softmax64(x)),
    "log_softmax axis 1": (lambda x: F.log_softmax(x, axis=1), lambda x: log_softmax64(x, 1)),
}


@settings(max_examples=40)
@given(data=st.data())
def test_row_function_gradients_match_finite_differences(data):
    Tensor.clear_graph()
    name = data.draw(st.sampled_from(sorted(CASES)), label="function")
    shape = data.draw(hnp.array_shapes(min_dims=2, max_dims=3, min_side=1, max_side=5), label="shape")
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    x = rng.normal(0, 2, shape).astype(np.float32)
    cot = rng.normal(0, 1, shape).astype(np.float32)
    ours, ref = CASES[name]
    (g,) = norva_grads(ours, [x], "f32", cot)
    np.testing.assert_allclose(g, numeric_gradient(ref, x, cot), rtol=1e-3, atol=1e-4)


@settings(max_examples=40)
@given(data=st.data())
def test_loss_gradients_match_finite_differences(data):
    Tensor.clear_graph()
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    shape = data.draw(hnp.array_shapes(min_dims=1, max_dims=3, min_side=1, max_side=5), label="shape")
    x = rng.normal(0, 2, shape).astype(np.float32)
    labels = rng.integers(0, shape[-1], shape[:-1])
    (g,) = norva_grads(lambda t: F.cross_entropy(t, labels), [x], "f32")
    np.testing.assert_allclose(g, numeric_gradient(lambda v: cross_entropy64(v, labels), x), rtol=1e-3, atol=1e-5)
    Tensor.clear_graph()
    p = rng.uniform(0, 1, shape).astype(np.float32)  # not normalised: the gradient holds for any p
    gx, gp = norva_grads(F.cross_entropy, [x, p], "f32")
    np.testing.assert_allclose(gx, numeric_gradient(lambda v: cross_entropy64(v, p.astype(np.float64)), x),
                               rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(gp, numeric_gradient(lambda v: cross_entropy64(x, v), p), rtol=1e-3, atol=1e-5)
    Tensor.clear_graph()
    # The squared error with a broadcast partner on either side.
    other = data.draw(st.sampled_from([shape, shape[1:], (1,) * len(shape), shape[:-1] + (1,)]), label="partner")
    b = rng.normal(0, 1, other).astype(np.float32)
    ga, gb = norva_grads(F.mse_loss, [x, b], "f32")
    assert ga.shape == x.shape and gb.shape == b.shape
    np.testing.assert_allclose(ga, numeric_gradient(lambda v: mse64(v, b), x), rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(gb, numeric_gradient(lambda v: mse64(x, v), b), rtol=1e-3, atol=1e-5)


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
def test_16bit_gradients_are_the_binary32_gradients_rounded_once(dtype):
    """Each gradient element is computed in binary32 from the widened operands and rounded once:
    within one unit of the 16-bit type's last place of the float64 gradient."""
    rng = np.random.default_rng(6)
    x = rounded_input(rng.normal(0, 2, (4, 6)), dtype)
    labels = rng.integers(0, 6, 4)
    cot = rounded_input(rng.normal(0, 1, (4, 6)), dtype)
    x64, cot64 = x.astype(np.float64), cot.astype(np.float64)
    tol = {"rtol": ULP_TOL[dtype], "atol": ULP_TOL[dtype] * 1e-2}
    cases = [
        (lambda t: F.cross_entropy(t, labels), lambda v: cross_entropy64(v, labels), None),
        (lambda t: F.log_softmax(t), log_softmax64, cot),
        (lambda t: F.softmax(t, 0), lambda v: softmax64(v, 0), cot),
        (lambda t: F.mse_loss(t, Tensor(cot, dtype=dtype)), lambda v: mse64(v, cot64), None),
    ]
    for ours, ref, c in cases:
        Tensor.clear_graph()
        (g,) = norva_grads(ours, [x], dtype, c)
        assert g.dtype == NP_DTYPE[dtype]
        want = numeric_gradient(ref, x64, None if c is None else cot64)
        np.testing.assert_allclose(g.astype(np.float64), want, **tol)


def test_cross_entropy_gradient_is_softmax_minus_onehot_over_rows():
    x = np.array([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]], np.float32)
    t = Tensor(x, requires_grad=True)
    loss = F.cross_entropy(t, [2, 0])
    (loss * 4.0).backward()
    expected = softmax64(x) - np.eye(3)[[2, 0]]
    np.testing.assert_allclose(t.grad(), expected * 4.0 / 2, rtol=1e-6, atol=1e-7)
    assert loss.grad().shape == ()


@pytest.mark.parametrize("case", ["softmax", "log_softmax", "cross_entropy", "cross_entropy probs", "mse_loss"])
def test_gradients_match_pytorch(case):
    torch = pytest.importorskip("torch")
    tf = torch.nn.functional
    rng = np.random.default_rng(8)
    x = rng.normal(0, 2, (5, 7)).astype(np.float32)
    cot = rng.normal(0, 1, (5, 7)).astype(np.float32)
    labels = rng.integers(0, 7, 5)
    p = softmax64(rng.normal(0, 1, (5, 7))).astype(np.float32)
    b = rng.normal(0, 1, (7,)).astype(np.float32)
    ours = {"softmax": lambda t, u: F.softmax(t, 0) * Tensor(cot) + u.sum() * 0.0,
            "log_softmax": lambda t, u: F.log_softmax(t) * Tensor(cot) + u.sum() * 0.0,
            "cross_entropy": lambda t, u: F.cross_entropy(t, labels) + u.sum() * 0.0,
            "cross_entropy probs": lambda t, u: F.cross_entropy(t, Tensor(p)) + u.sum() * 0.0,
            "mse_loss": lambda t, u: F.mse_loss(t, u)}[case]
    theirs = {"softmax": lambda t, u: (tf.softmax(t, 0) * torch.tensor(cot, dtype=torch.float64)).sum()
              + u.sum() * 0.0,
              "log_softmax": lambda t, u: (tf.log_softmax(t, -1) * torch.tensor(cot, dtype=torch.float64)).sum()
              + u.sum() * 0.0,
              "cross_entropy": lambda t, u: tf.cross_entropy(t, torch.tensor(labels)) + u.sum() * 0.0,
              "cross_entropy probs": lambda t, u: tf.cross_entropy(t, torch.tensor(p, dtype=torch.float64))
              + u.sum() * 0.0,
              "mse_loss": lambda t, u: tf.mse_loss(t, u.expand(5, 7))}[case]
    gx, gb = norva_grads(ours, [x, b], "f32")
    tx = torch.tensor(x, dtype=torch.float64, requires_grad=True)
    tb = torch.tensor(b, dtype=torch.float64, requires_grad=True)
    theirs(tx, tb).backward()
    np.testing.assert_allclose(gx, tx.grad.numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(gb, tb.grad.numpy(), rtol=1e-5, atol=1e-6)
