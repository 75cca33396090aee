"""conv1d / conv2d: values and gradients against a float64 NumPy reference (whose adjoint is itself
checked by finite differences), every float type, errors, and PyTorch when importable."""

import ml_dtypes  # noqa: F401  (registers bfloat16 with NumPy)
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import NP_DTYPE
from norva_core import Tensor
import norva_core

F = norva_core.nn.functional


def _pair(v, n):
    return tuple(v) * (n if len(tuple(v)) == 1 else 1) if isinstance(v, (tuple, list)) else (v,) * n


def pads(padding, kernel, dilation):
    """(leading, trailing) padding per spatial axis, "same" as PyTorch resolves it."""
    if padding == "valid":
        return [(0, 0)] * len(kernel)
    if padding == "same":
        return [(d * (k - 1) // 2, d * (k - 1) - d * (k - 1) // 2) for k, d in zip(kernel, dilation)]
    return [(p, p) for p in _pair(padding, len(kernel))]


def taps(xp, kernel, stride, dilation, out):
    """For every kernel tap: (tap index, the slice of the padded input it reads)."""
    for tap in np.ndindex(*kernel):
        sl = tuple(slice(t * d, t * d + s * (o - 1) + 1, s) for t, d, s, o in zip(tap, dilation, stride, out))
        yield tap, (slice(None), slice(None)) + sl


def geometry(x, w, stride, padding, dilation):
    sp = w.ndim - 2
    stride, dilation = _pair(stride, sp), _pair(dilation, sp)
    pd = pads(padding, w.shape[2:], dilation)
    out = [(n + lo + hi - d * (k - 1) - 1) // s + 1
           for n, (lo, hi), d, k, s in zip(x.shape[2:], pd, dilation, w.shape[2:], stride)]
    return stride, dilation, pd, out


def conv64(x, w, b, stride=1, padding=0, dilation=1, groups=1):
    """Direct float64 convolution: a sum over kernel taps of channel contractions."""
    stride, dilation, pd, out = geometry(x, w, stride, padding, dilation)
    xp = np.pad(x, [(0, 0), (0, 0)] + pd)
    og, cg = w.shape[0] // groups, w.shape[1]
    y = np.zeros((x.shape[0], w.shape[0], *out))
    for g in range(groups):
        xs = xp[:, g * cg:(g + 1) * cg]
        for tap, sl in taps(xs, w.shape[2:], stride, dilation, out):
            y[:, g * og:(g + 1) * og] += np.einsum("nc...,oc->no...", xs[sl], w[g * og:(g + 1) * og, :, *tap])
    if b is not None:
        y += b.reshape((1, -1) + (1,) * len(out))
    return y


def conv64_grads(x, w, gy, stride=1, padding=0, dilation=1, groups=1):
    """The adjoint of conv64: gradients of sum(conv64 * gy) with respect to x, w and the bias."""
    stride, dilation, pd, out = geometry(x, w, stride, padding, dilation)
    xp = np.pad(x, [(0, 0), (0, 0)] + pd)
    gxp, gw = np.zeros_like(xp), np.zeros_like(w)
    og, cg = w.shape[0] // groups, w.shape[1]
    for g in range(groups):
        xs, gxs = xp[:, g * cg:(g + 1) * cg], gxp[:, g * cg:(g + 1) * cg]
        gyg, wg = gy[:, g * og:(g + 1) * og], w[g * og:(g + 1) * og]
        for tap, sl in taps(xs, w.shape[2:], stride, dilation, out):
            gxs[sl] += np.einsum("no...,oc->nc...", gyg, wg[:, :, *tap])
            axes = [0] + list(range(2, gyg.ndim))
            gw[g * og:(g + 1) * og, :, *tap] = np.tensordot(gyg, xs[sl], axes=(axes, axes))
    inner = tuple(slice(lo, lo + n) for (lo, _), n in zip(pd, x.shape[2:]))
    return gxp[(slice(None), slice(None)) + inner], gw, gy.sum(axis=(0,) + tuple(range(2, gy.ndim)))


# (input shape, weight shape, stride, padding, dilation, groups)
CASES = [
    ((2, 3, 7, 6), (4, 3, 3, 3), 1, 0, 1, 1),
    ((2, 3, 7, 6), (4, 3, 3, 3), 1, 1, 1, 1),
    ((1, 4, 9, 8), (6, 2, 3, 2), (2, 1), (1, 0), 1, 2),
    ((2, 4, 8, 8), (4, 1, 3, 3), 1, "same", 1, 4),  # depthwise
    ((2, 2, 6, 7), (3, 2, 2, 4), 1, "same", 1, 1),  # even kernels: the extra padding at the end
    ((1, 2, 9, 9), (3, 2, 3, 2), 1, "same", (2, 3), 1),
    ((2, 3, 9, 10), (2, 3, 3, 3), (2, 3), (2, 1), (2, 1), 1),
    ((2, 3, 5, 5), (5, 3, 1, 1), 1, 0, 1, 1),  # 1x1: the input is its own patch matrix
    ((2, 6, 5, 5), (4, 3, 1, 1), 2, "valid", 1, 2),
    ((3, 2, 4, 4), (2, 2, 4, 4), 1, 0, 1, 1),  # the kernel covers the whole input
    ((1, 2, 4, 5), (3, 2, 2, 2), 3, 3, 1, 1),  # whole windows in the padding, stride > kernel
    ((2, 3, 11), (4, 3, 3), 1, 1, 1, 1),
    ((1, 2, 3), (2, 2, 2), 2, 4, 3, 1),
    ((2, 4, 12), (6, 2, 4), 3, 2, 2, 2),
    ((1, 2, 10), (2, 2, 4), 1, "same", 3, 1),
    ((2, 3, 8), (3, 1, 5), 1, "same", 1, 3),
]


def fn(sp):
    return F.conv1d if sp == 1 else F.conv2d


def data(case, seed=0):
    xs, ws = case[0], case[1]
    rng = np.random.default_rng(seed)
    return (rng.normal(size=xs).astype(np.float32), rng.normal(size=ws).astype(np.float32),
            rng.normal(size=ws[0]).astype(np.float32), rng.normal(size=(1,)).astype(np.float32))


def kwargs(case):
    _, _, stride, padding, dilation, groups = case
    return dict(stride=stride, padding=padding, dilation=dilation, groups=groups)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_reference_adjoint_matches_finite_differences(case):
    # The float64 reference gradients are checked once against central differences of conv64.
    x, w, b, _ = (a.astype(np.float64) for a in data(case))
    kw = kwargs(case)
    gy = np.random.default_rng(1).normal(size=conv64(x, w, b, **kw).shape)
    gx, gw, gb = conv64_grads(x, w, gy, **kw)
    rng = np.random.default_rng(2)
    for arr, grad in ((x, gx), (w, gw), (b, gb)):
        for idx in [tuple(rng.integers(0, n) for n in arr.shape) for _ in range(4)]:
            h = 1e-6
            old = arr[idx]
            arr[idx] = old + h
            up = (conv64(x, w, b, **kw) * gy).sum()
            arr[idx] = old - h
            down = (conv64(x, w, b, **kw) * gy).sum()
            arr[idx] = old
            assert abs((up - down) / (2 * h) - grad[idx]) < 1e-5 * max(1.0, abs(grad[idx]))


def tolerance(dtype, k):
    # binary32 sums over k products in another order than the reference; 16-bit results are one
    # rounding of that binary32 value.
    return {"f32": 1e-5 * np.sqrt(k), "f16": 2e-3, "bf16": 1.6e-2}[dtype]


def assert_close(got, ref, dtype, k):
    got = np.asarray(got, np.float64)
    scale = np.abs(ref).max() if ref.size else 1.0
    np.testing.assert_allclose(got, ref, rtol=tolerance(dtype, k), atol=tolerance(dtype, k) * max(scale, 1.0))


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("case", CASES, ids=str)
def test_values_and_gradients(case, dtype):
    x, w, b, _ = data(case)
    # The reference sees the operands as the element type holds them.
    x, w, b = (a.astype(NP_DTYPE[dtype]).astype(np.float64) for a in (x, w, b))
    sp = len(case[0]) - 2
    kw = kwargs(case)
    tx, tw, tb = (Tensor(a.astype(np.float32), dtype=dtype, requires_grad=True) for a in (x, w, b))
    y = fn(sp)(tx, tw, tb, **kw)
    ref = conv64(x, w, b, **kw)
    assert y.dtype == dtype and y.shape == list(ref.shape)
    k = w[0].size
    assert_close(y, ref, dtype, k)
    gy = np.random.default_rng(3).normal(size=ref.shape).astype(NP_DTYPE[dtype])
    (y * Tensor(gy.astype(np.float32), dtype=dtype)).sum().backward()
    gx, gw, gb = conv64_grads(x, w, gy.astype(np.float64), **kw)
    assert_close(tx.grad(), gx, dtype, k)
    assert_close(tw.grad(), gw, dtype, int(np.prod(ref.shape)) // ref.shape[1])
    assert_close(tb.grad(), gb, dtype, int(np.prod(ref.shape)) // ref.shape[1])


def test_f16_result_is_one_rounding_of_the_binary32_value():
    # With integer operands every binary32 sum is exact, so the 16-bit result must equal the
    # rounded exact value, element for element.
    rng = np.random.default_rng(4)
    x = rng.integers(-8, 8, (2, 3, 6, 6)).astype(np.float32)
    w = rng.integers(-8, 8, (4, 3, 3, 3)).astype(np.float32) / 64
    ref = conv64(x.astype(np.float64), w.astype(np.float64), None, padding=1)
    for dtype in ("f16", "bf16"):
        got = F.conv2d(Tensor(x, dtype=dtype), Tensor(w, dtype=dtype), padding=1).to_numpy()
        np.testing.assert_array_equal(got, ref.astype(np.float32).astype(NP_DTYPE[dtype]))


def test_unbatched_input_strided_views_and_no_bias():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(3, 8, 9)).astype(np.float32)
    w = rng.normal(size=(2, 3, 3, 3)).astype(np.float32)
    ref = conv64(x[None].astype(np.float64), w.astype(np.float64), None, stride=2, padding=1)[0]
    y = F.conv2d(Tensor(x), Tensor(w), stride=2, padding=(1, 1))
    assert y.shape == [2, 4, 5]
    np.testing.assert_allclose(y.to_numpy(), ref, rtol=1e-5, atol=1e-5)
    # A transposed view of the input gives the same values.
    xt = Tensor(np.ascontiguousarray(x.transpose(0, 2, 1))).transpose(1, 2)
    np.testing.assert_allclose(F.conv2d(xt, Tensor(w), stride=2, padding=1).to_numpy(), ref, rtol=1e-5, atol=1e-5)


def test_recording_rule():
    x = Tensor(np.ones((1, 2, 4, 4), np.float32), requires_grad=True)
    w = Tensor(np.ones((3, 2, 3, 3), np.float32))
    assert F.conv2d(x, w).requires_grad
    assert not F.conv2d(Tensor(np.ones((1, 2, 4, 4), np.float32)), w).requires_grad
    with Tensor.no_grad():
        assert not F.conv2d(x, w).requires_grad
    # Only the weight requires gradients: the input's is not computed, the weight's is.
    wg = Tensor(np.ones((3, 2, 3, 3), np.float32), requires_grad=True)
    F.conv2d(Tensor(np.ones((1, 2, 4, 4), np.float32)), wg).sum().backward()
    np.testing.assert_array_equal(np.asarray(wg.grad()), np.full((3, 2, 3, 3), 4.0, np.float32))


@pytest.mark.parametrize("call, exc, words", [
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 2, 3, 3)))), ValueError,
     ["input has 3 channels", "in_channels * groups = 2 * 1 = 2"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 4, 5, 5))), Tensor(np.ones((6, 2, 3, 3))), groups=4), ValueError,
     ["out_channels 6", "groups 4"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 2, 5))), Tensor(np.ones((4, 3, 3, 3)))), ValueError,
     ["dilated extent 3", "padded input's 2"]),
    (lambda: F.conv1d(Tensor(np.ones((1, 3, 5))), Tensor(np.ones((4, 3, 3))), dilation=3), ValueError,
     ["dilated extent 7", "padded input's 5"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), stride=0), ValueError,
     ["stride", "positive"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), stride=(1, -2)), ValueError,
     ["stride", "-2"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), padding=-1), ValueError,
     ["padding", "non-negative"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), groups=0), ValueError,
     ["groups", "positive"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), stride=2, padding="same"),
     ValueError, ["same", "strided"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), padding="full"),
     ValueError, ["padding", "full"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), Tensor(np.ones(3))),
     ValueError, ["bias", "[4]", "[3]"]),
    (lambda: F.conv2d(Tensor(np.ones((3, 5))), Tensor(np.ones((4, 3, 3, 3)))), ValueError,
     ["input", "[3, 5]"]),
    (lambda: F.conv1d(Tensor(np.ones((1, 3, 5))), Tensor(np.ones((4, 3, 3, 3)))), ValueError,
     ["weight", "3 axes"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3)), dtype="f16")), ValueError,
     ["DType mismatch"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5)), dtype="bool"), Tensor(np.ones((4, 3, 3, 3)), dtype="bool")),
     TypeError, ["conv2d"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), Tensor(np.ones((4, 3, 3, 3))), stride=(1, 2, 3)), ValueError,
     ["stride", "3"]),
    (lambda: F.conv2d(Tensor(np.ones((1, 3, 5, 5))), np.ones((4, 3, 3, 3))), TypeError, ["Tensor"]),
])
def test_errors_name_the_argument_and_the_numbers(call, exc, words):
    with pytest.raises(exc) as info:
        call()
    text = str(info.value) + " ".join(getattr(info.value, "__notes__", []))
    for word in words:
        assert word in text, text


def test_empty_batch_and_zero_in_channels():
    y = F.conv2d(Tensor(np.ones((0, 2, 5, 5), np.float32)), Tensor(np.ones((3, 2, 3, 3), np.float32)))
    assert y.shape == [0, 3, 3, 3]
    y = F.conv2d(Tensor(np.ones((2, 0, 5, 5), np.float32)), Tensor(np.ones((3, 0, 3, 3), np.float32)),
                 Tensor(np.array([1.0, 2.0, 3.0], np.float32)))
    np.testing.assert_array_equal(y.to_numpy(), np.broadcast_to(np.array([1.0, 2.0, 3.0])[:, None, None],
                                                                (2, 3, 3, 3)))


@pytest.mark.parametrize("case", CASES, ids=str)
def test_matches_pytorch(case):
    torch = pytest.importorskip("torch")
    x, w, b, _ = data(case)
    sp = len(case[0]) - 2
    kw = kwargs(case)
    tfn = torch.nn.functional.conv1d if sp == 1 else torch.nn.functional.conv2d
    px, pw, pb = (torch.tensor(a, requires_grad=True) for a in (x, w, b))
    py = tfn(px, pw, pb, **kw)
    gy = np.random.default_rng(6).normal(size=tuple(py.shape)).astype(np.float32)
    py.backward(torch.tensor(gy))
    nx, nw, nb = (Tensor(a, requires_grad=True) for a in (x, w, b))
    ny = fn(sp)(nx, nw, nb, **kw)
    (ny * Tensor(gy)).sum().backward()
    for got, want in ((ny, py), (nx.grad(), px.grad), (nw.grad(), pw.grad), (nb.grad(), pb.grad)):
        np.testing.assert_allclose(np.asarray(got), want.detach().numpy(), rtol=1e-4, atol=1e-4)


def test_conv_modules_and_flatten():
    import norva
    from norva import nn

    m = nn.Conv2d(4, 6, 3, padding=1, groups=2)
    assert m.weight.shape == [6, 2, 3, 3] and m.bias.shape == [6]
    # PyTorch's default initialisation: uniform within 1/sqrt(fan_in), fan_in = 2 * 3 * 3.
    w = np.asarray(m.weight)
    assert np.abs(w).max() <= 1 / np.sqrt(18) and np.abs(w).max() > 0.5 / np.sqrt(18)
    x = np.random.default_rng(7).normal(size=(2, 4, 5, 5)).astype(np.float32)
    y = m(norva.Tensor(x))
    ref = conv64(x.astype(np.float64), w.astype(np.float64), np.asarray(m.bias, np.float64), padding=1, groups=2)
    np.testing.assert_allclose(np.asarray(y), ref, rtol=1e-5, atol=1e-5)
    assert set(dict(m.named_parameters())) == {"weight", "bias"}
    m1 = nn.Conv1d(3, 2, 4, stride=2, bias=False)
    assert m1.bias is None and m1(norva.Tensor(np.ones((1, 3, 9), np.float32))).shape == [1, 2, 3]
    with pytest.raises(ValueError):
        nn.Conv2d(3, 4, 3, groups=2)
    f = nn.Flatten()(norva.Tensor(np.arange(24, dtype=np.float32).reshape(2, 3, 4)))
    np.testing.assert_array_equal(np.asarray(f), np.arange(24, dtype=np.float32).reshape(2, 12))


@settings(max_examples=40, deadline=None)
@given(st.data())
def test_random_geometries_match_the_reference(data_):
    draw = data_.draw
    sp = draw(st.sampled_from([1, 2]))
    groups = draw(st.integers(1, 3))
    cg, og = draw(st.integers(1, 3)), draw(st.integers(1, 3))
    kernel = tuple(draw(st.integers(1, 4)) for _ in range(sp))
    dilation = tuple(draw(st.integers(1, 3)) for _ in range(sp))
    same = draw(st.booleans())
    stride = (1,) * sp if same else tuple(draw(st.integers(1, 3)) for _ in range(sp))
    padding = "same" if same else tuple(draw(st.integers(0, 3)) for _ in range(sp))
    lo = [d * (k - 1) + 1 - (0 if same else 2 * p) for k, d, p in zip(kernel, dilation, (0,) * sp if same else padding)]
    spatial = tuple(draw(st.integers(max(1, m), max(1, m) + 5)) for m in lo)
    case = ((draw(st.integers(1, 2)), cg * groups, *spatial), (og * groups, cg, *kernel), stride, padding, dilation,
            groups)
    x, w, b, _ = (a.astype(np.float64) for a in data(case, seed=draw(st.integers(0, 99))))
    kw = kwargs(case)
    tx, tw, tb = (Tensor(a.astype(np.float32), requires_grad=True) for a in (x, w, b))
    y = fn(sp)(tx, tw, tb, **kw)
    ref = conv64(x, w, b, **kw)
    assert_close(y, ref, "f32", w[0].size)
    gy = np.random.default_rng(8).normal(size=ref.shape)
    (y * Tensor(gy.astype(np.float32))).sum().backward()
    for got, want in zip((tx.grad(), tw.grad(), tb.grad()), conv64_grads(x, w, gy, **kw)):
        assert_close(got, want, "f32", max(ref.size, w[0].size))
