"""nn.functional.dropout: inverted scaling, the keep rate, the gradient through the same mask,
the identity cases, 16-bit rounding, recording, errors, and the loop at every level."""

import math

import ml_dtypes
import numpy as np
import pytest

import norva_core as nc
from norva_core import Tensor, random

dropout = nc.nn.functional.dropout

NP = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}


def data(shape, dtype="f32", requires_grad=False):
    x = np.random.default_rng(0).uniform(0.5, 2.0, shape).astype(np.float32)
    return Tensor(x, dtype=dtype, requires_grad=requires_grad)


@pytest.mark.parametrize("p", [0.1, 0.5, 0.9])
def test_keep_rate_and_inverted_scaling(p):
    random.seed(3)
    n = 200_000
    x = data((n,))
    y = np.asarray(dropout(x, p))
    kept = y != 0
    # The kept fraction within 5 standard deviations of 1 - p (a fixed seed: no flakiness).
    assert abs(kept.mean() - (1 - p)) < 5 * math.sqrt(p * (1 - p) / n)
    scale = np.float32(1) / np.float32(1 - p)
    np.testing.assert_array_equal(y[kept], np.asarray(x)[kept] * scale)


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
def test_gradient_goes_through_the_same_mask(dtype):
    random.seed(4)
    x = data((30, 40), dtype, requires_grad=True)
    y = dropout(x, 0.3)
    assert y.requires_grad and y.dtype == dtype
    g = np.random.default_rng(1).normal(size=(30, 40)).astype(np.float32)
    y.backward(Tensor(g, dtype=dtype))
    kept = np.asarray(y).astype(np.float32) != 0
    scale = np.float32(1) / np.float32(0.7)
    g16 = g.astype(NP[dtype]).astype(np.float32)
    factor = np.where(kept, scale, np.float32(0))  # dropped: g * 0 (keeps the sign of zero)
    want = (g16 * factor).astype(NP[dtype])
    np.testing.assert_array_equal(np.asarray(x.grad()).view(np.uint8), want.view(np.uint8))
    # The forward values: x times the factor where kept, rounded once from binary32.
    xf = np.asarray(x).astype(np.float32)
    np.testing.assert_array_equal(np.asarray(y).view(np.uint8),
                                  (xf * factor).astype(NP[dtype]).view(np.uint8))


def test_sum_backward_gives_the_mask_times_the_factor():
    # The gradient of a sum arrives broadcast (stride 0): read through its strides.
    random.seed(8)
    x = data((64, 33), requires_grad=True)
    y = dropout(x, 0.5)
    y.sum().backward()
    kept = np.asarray(y) != 0
    np.testing.assert_array_equal(np.asarray(x.grad()), np.where(kept, np.float32(2), 0))


def test_strided_operand_keeps_logical_order():
    random.seed(11)
    base = data((50, 70))
    xt = base.transpose(0, 1)
    y = np.asarray(dropout(xt, 0.4))
    random.seed(11)
    y_dense = np.asarray(dropout(Tensor(np.ascontiguousarray(np.asarray(xt))), 0.4))
    np.testing.assert_array_equal(y, y_dense)


@pytest.mark.parametrize("kwargs", [{"p": 0.0}, {"p": 0}, {"training": False}, {"p": 0.7, "training": False}])
def test_nothing_dropped_returns_the_operand_itself(kwargs):
    x = data((3, 4), requires_grad=True)
    assert dropout(x, **kwargs) is x


def test_p_one_gives_zeros_and_zero_gradient():
    x = data((5, 6), requires_grad=True)
    y = dropout(x, 1.0)
    assert np.all(np.asarray(y) == 0) and y.requires_grad
    y.sum().backward()
    assert np.all(np.asarray(x.grad()) == 0)


def test_recording_rule():
    x = data((4, 4), requires_grad=True)
    with Tensor.no_grad():
        assert not dropout(x, 0.5).requires_grad
    assert not dropout(data((4, 4)), 0.5).requires_grad
    assert dropout(x, 0.5).requires_grad


def test_same_seed_same_mask():
    x = data((100,))
    random.seed(21)
    a = np.asarray(dropout(x))
    random.seed(21)
    np.testing.assert_array_equal(np.asarray(dropout(x)), a)
    assert not np.array_equal(np.asarray(dropout(x)), a)


@pytest.mark.parametrize("p", [-0.1, 1.5, float("nan"), float("inf")])
def test_probability_outside_the_unit_interval_is_a_value_error(p):
    with pytest.raises(ValueError, match="p="):
        dropout(data((3,)), p)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: dropout(Tensor([True, False], dtype="bool"), 0.5), TypeError, "dropout"),
    (lambda: dropout(Tensor([True, False], dtype="bool"), 0.0), TypeError, "dropout"),
    (lambda: dropout(np.ones(3), 0.5), TypeError, "Tensor"),
    (lambda: dropout(data((3,)), "a"), TypeError, "p"),
    (lambda: dropout(data((3,)), 0.5, 1), TypeError, "PyBool"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


try:
    import _norva_testing as t
    LEVELS = t.levels()
except ImportError:
    t, LEVELS = None, ()


@pytest.mark.skipif(t is None, reason="needs the test-only module")
@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("step", [1, 3])
def test_dropout_loop_levels_agree(level, dtype, step):
    n = 1000
    rng = np.random.default_rng(5)
    raw = (rng.normal(size=n * step).astype(np.float32) if dtype == "f32"
           else rng.integers(0, 2**16, n * step, dtype=np.uint16))
    mask = rng.integers(0, 2, n, dtype=np.uint8)
    got = t.dropout_loop(level, dtype, raw, step, mask, 1.25)
    want = t.dropout_loop(t.selected_level(), dtype, raw, step, mask, 1.25)
    np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8))
    # And the values: x times the factor or times 0 in binary32, rounded once (NaNs aside).
    wide = lambda a: a if dtype == "f32" else a.view(NP[dtype]).astype(np.float32)  # noqa: E731
    with np.errstate(all="ignore"):
        expect = (wide(raw[::step]) * np.where(mask == 1, np.float32(1.25), np.float32(0)))
        expect = expect.astype(NP[dtype]).astype(np.float32)
    ok = ~np.isnan(expect)
    np.testing.assert_array_equal(wide(got)[ok].view(np.uint32), expect[ok].view(np.uint32))


@pytest.mark.parametrize("p", [0.1, 0.3, 0.5, 0.7, 0.9, 1 / 3, 0.999])
def test_factor_is_pytorchs(p):
    torch = pytest.importorskip("torch")
    theirs = torch.nn.functional.dropout(torch.ones(4096), p, True).max().item()
    ours = np.asarray(dropout(Tensor(np.ones(4096, np.float32)), p)).max()
    assert np.float32(theirs) == ours
