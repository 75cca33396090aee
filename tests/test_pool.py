"""max_pool1d / max_pool2d: values and first-maximum gradients against a NumPy reference, every
float type, errors, and PyTorch when importable."""

import numpy as np
import pytest

import norva_core
from helpers import NP_DTYPE
from norva_core import Tensor

F = norva_core.nn.functional


def pool_ref(x, kernel, stride, padding, gy):
    """Window maxima of x (N, C, *spatial) with -inf padding, and the gradient gy sent to each
    window's first maximum (np.argmax gives the first)."""
    sp = len(kernel)
    xp = np.pad(x, [(0, 0), (0, 0)] + [(p, p) for p in padding], constant_values=-np.inf)
    out = [(n + 2 * p - k) // s + 1 for n, p, k, s in zip(x.shape[2:], padding, kernel, stride)]
    y = np.empty(x.shape[:2] + tuple(out))
    gxp = np.zeros(xp.shape)
    for pos in np.ndindex(*out):
        sl = tuple(slice(o * s, o * s + k) for o, s, k in zip(pos, stride, kernel))
        win = xp[(slice(None), slice(None)) + sl].reshape(x.shape[:2] + (-1,))
        y[(slice(None), slice(None)) + pos] = win.max(axis=-1)
        first = np.argmax(win, axis=-1)
        for n, c in np.ndindex(*x.shape[:2]):
            idx = np.unravel_index(first[n, c], kernel)
            gxp[(n, c) + tuple(o * s + i for o, s, i in zip(pos, stride, idx))] += gy[(n, c) + pos]
    inner = tuple(slice(p, p + n) for p, n in zip(padding, x.shape[2:]))
    return y, gxp[(slice(None), slice(None)) + inner]


def expand(v, sp):
    return (v,) * sp if isinstance(v, int) else tuple(v)


# (input shape, kernel_size, stride, padding)
CASES = [
    ((2, 3, 8, 8), 2, None, 0),
    ((1, 2, 7, 9), 3, 2, 1),
    ((2, 1, 6, 7), (2, 3), (1, 2), (1, 1)),
    ((1, 2, 5, 5), 3, 1, 1),  # overlapping windows: ties between windows
    ((2, 3, 10), 3, None, 1),
    ((1, 2, 9), 2, 1, 0),
]


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("case", CASES, ids=str)
def test_values_and_first_maximum_gradients(case, dtype):
    shape, kernel, stride, padding = case
    sp = len(shape) - 2
    rng = np.random.default_rng(0)
    # Few distinct values, so windows hold ties and the first maximum matters.
    x = rng.integers(-3, 4, shape).astype(np.float32)
    k, p = expand(kernel, sp), expand(padding, sp)
    st = expand(stride if stride is not None else kernel, sp)
    out = [(n + 2 * pp - kk) // ss + 1 for n, pp, kk, ss in zip(shape[2:], p, k, st)]
    # Small integer gradients: every type holds them and their sums exactly.
    gy = rng.integers(1, 5, shape[:2] + tuple(out)).astype(np.float32)
    y_ref, gx_ref = pool_ref(x.astype(np.float64), k, st, p, gy.astype(np.float64))
    fn = F.max_pool1d if sp == 1 else F.max_pool2d
    t = Tensor(x, dtype=dtype, requires_grad=True)
    y = fn(t, kernel, stride, padding)
    assert y.dtype == dtype
    np.testing.assert_array_equal(np.asarray(y, np.float64), y_ref)
    (y * Tensor(gy, dtype=dtype)).sum().backward()
    np.testing.assert_array_equal(np.asarray(t.grad(), np.float64), gx_ref)


def test_recording_rule_and_unbatched_input():
    x = Tensor(np.arange(16, dtype=np.float32).reshape(1, 4, 4))
    y = F.max_pool2d(x, 2)
    assert y.shape == [1, 2, 2] and not y.requires_grad
    np.testing.assert_array_equal(np.asarray(y), [[[5, 7], [13, 15]]])
    with Tensor.no_grad():
        assert not F.max_pool2d(Tensor(np.ones((1, 1, 2, 2), np.float32), requires_grad=True), 2).requires_grad


@pytest.mark.parametrize("call, words", [
    (lambda: F.max_pool2d(Tensor(np.ones((1, 1, 4, 4))), 2, padding=2), ["padding 2", "half", "kernel_size 2"]),
    (lambda: F.max_pool2d(Tensor(np.ones((1, 1, 2, 2))), 3), ["kernel_size 3", "padded input's 2"]),
    (lambda: F.max_pool2d(Tensor(np.ones((1, 1, 4, 4))), 2, 0), ["stride", "positive"]),
    (lambda: F.max_pool1d(Tensor(np.ones((4,))), 2), ["input", "[4]"]),
])
def test_errors(call, words):
    with pytest.raises(ValueError) as info:
        call()
    for w in words:
        assert w in str(info.value), str(info.value)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_matches_pytorch(case):
    torch = pytest.importorskip("torch")
    shape, kernel, stride, padding = case
    sp = len(shape) - 2
    x = np.random.default_rng(1).integers(-3, 4, shape).astype(np.float32)
    tfn = torch.nn.functional.max_pool1d if sp == 1 else torch.nn.functional.max_pool2d
    px = torch.tensor(x, requires_grad=True)
    py = tfn(px, kernel, stride, padding)
    py.backward(torch.ones_like(py))
    nx = Tensor(x, requires_grad=True)
    ny = (F.max_pool1d if sp == 1 else F.max_pool2d)(nx, kernel, stride, padding)
    ny.sum().backward()
    np.testing.assert_array_equal(np.asarray(ny), py.detach().numpy())
    np.testing.assert_array_equal(np.asarray(nx.grad()), px.grad.numpy())


def test_max_pool_module():
    from norva import nn

    m = nn.MaxPool2d(2)
    assert m.stride == (2, 2)
    x = np.random.default_rng(2).normal(size=(2, 3, 4, 6)).astype(np.float32)
    np.testing.assert_array_equal(np.asarray(m(Tensor(x))), x.reshape(2, 3, 2, 2, 3, 2).max(axis=(3, 5)))


def avg_ref(x, kernel, stride, padding, gy):
    """Window means with zero padding counted in the divisor, and their adjoint."""
    xp = np.pad(x, [(0, 0), (0, 0)] + [(p, p) for p in padding])
    out = gy.shape[2:]
    y, gxp, area = np.empty(gy.shape), np.zeros(xp.shape), float(np.prod(kernel))
    for pos in np.ndindex(*out):
        sl = (slice(None), slice(None)) + tuple(slice(o * s, o * s + k) for o, s, k in zip(pos, stride, kernel))
        y[(slice(None), slice(None)) + pos] = xp[sl].sum(axis=tuple(range(2, x.ndim))) / area
        gxp[sl] += (gy[(slice(None), slice(None)) + pos] / area).reshape(x.shape[:2] + (1,) * len(kernel))
    inner = tuple(slice(p, p + n) for p, n in zip(padding, x.shape[2:]))
    return y, gxp[(slice(None), slice(None)) + inner]


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("case", CASES, ids=str)
def test_avg_pool_values_and_gradients(case, dtype):
    shape, kernel, stride, padding = case
    sp = len(shape) - 2
    k, p = expand(kernel, sp), expand(padding, sp)
    st = expand(stride if stride is not None else kernel, sp)
    out = [(n + 2 * pp - kk) // ss + 1 for n, pp, kk, ss in zip(shape[2:], p, k, st)]
    rng = np.random.default_rng(3)
    x = rng.normal(size=shape).astype(np.float32).astype(NP_DTYPE[dtype])
    gy = rng.normal(size=shape[:2] + tuple(out)).astype(np.float32).astype(NP_DTYPE[dtype])
    y_ref, gx_ref = avg_ref(x.astype(np.float64), k, st, p, gy.astype(np.float64))
    t = Tensor(x.astype(np.float32), dtype=dtype, requires_grad=True)
    y = (F.avg_pool1d if sp == 1 else F.avg_pool2d)(t, kernel, stride, padding)
    tol = {"f32": 1e-6, "f16": 1e-3, "bf16": 8e-3}[dtype]
    np.testing.assert_allclose(np.asarray(y, np.float64), y_ref, rtol=tol, atol=tol)
    (y * Tensor(gy.astype(np.float32), dtype=dtype)).sum().backward()
    np.testing.assert_allclose(np.asarray(t.grad(), np.float64), gx_ref, rtol=tol, atol=tol)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_avg_pool_matches_pytorch(case):
    torch = pytest.importorskip("torch")
    shape, kernel, stride, padding = case
    sp = len(shape) - 2
    x = np.random.default_rng(4).normal(size=shape).astype(np.float32)
    tfn = torch.nn.functional.avg_pool1d if sp == 1 else torch.nn.functional.avg_pool2d
    px = torch.tensor(x, requires_grad=True)
    py = tfn(px, kernel, stride, padding)
    py.sum().backward()
    nx = Tensor(x, requires_grad=True)
    ny = (F.avg_pool1d if sp == 1 else F.avg_pool2d)(nx, kernel, stride, padding)
    ny.sum().backward()
    np.testing.assert_allclose(np.asarray(ny), py.detach().numpy(), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(np.asarray(nx.grad()), px.grad.numpy(), rtol=1e-6, atol=1e-6)


def test_avg_pool_module():
    from norva import nn

    x = np.random.default_rng(5).normal(size=(2, 3, 4, 6)).astype(np.float32)
    np.testing.assert_allclose(np.asarray(nn.AvgPool2d(2)(Tensor(x))), x.reshape(2, 3, 2, 2, 3, 2).mean(axis=(3, 5)),
                               rtol=1e-6, atol=1e-6)
