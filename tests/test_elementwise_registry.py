"""The registry of element-wise functions (tests/elementwise_registry.py) covers every row of the
engine's table, so that no per-function test can miss a new function; and the numbers of the
activations (gelu's approximate, softplus's beta and threshold, leaky_relu's slope) as arguments."""

import math

import numpy as np
import pytest

import norva_core
from elementwise_registry import CASES, REGISTRY, SWEEP_CASES, entry
from helpers import assert_values_equal, assert_within_ulp
from norva_core import Tensor

F = norva_core.nn.functional
nt = pytest.importorskip("_norva_testing")


def test_every_engine_row_has_an_entry_and_every_entry_a_row():
    rows = set(nt.unary_names())
    names = {e.name for e in REGISTRY}
    assert rows == names, (rows - names, names - rows)
    assert len({e.id for e in REGISTRY}) == len(REGISTRY)


@pytest.mark.parametrize("name", nt.unary_names())
def test_every_row_has_gradient_and_sweep_cases_unless_it_is_a_sign_operation(name):
    e = entry(name)
    assert e.params and e.torch is not None
    if name not in ("neg", "abs"):  # exact bit operations: checked on every 16-bit encoding instead
        assert any(c[0].name == name for c in SWEEP_CASES)


@pytest.mark.parametrize("name", ["erf", "gelu", "gelu_tanh", "silu", "softplus", "leaky_relu"])
def test_test_module_loops_take_the_functions_numbers(name):
    e = entry(name)
    x = np.linspace(-5, 5, 101, dtype=np.float32)
    for p in e.params:
        got = nt.unary_loop(nt.selected_level(), name, "f32", x, e.loop_param(p), 1, 1)
        assert_values_equal(got, e.call(Tensor(x), p).to_numpy())


# ---- the activations' arguments ----

def test_gelu_approximate():
    t = Tensor(np.linspace(-4, 4, 33, dtype=np.float32))
    assert_values_equal(F.gelu(t, "none").to_numpy(), F.gelu(t).to_numpy())
    assert_values_equal(F.gelu(py_tensor=t, approximate="tanh").to_numpy(),
                        entry("gelu_tanh").call(t, None).to_numpy())
    assert not np.array_equal(F.gelu(t, approximate="tanh").to_numpy(), F.gelu(t).to_numpy())
    with pytest.raises(ValueError, match="approximate must be 'none' or 'tanh'") as info:
        F.gelu(t, approximate="Tanh")
    assert "while processing 'approximate'" in info.value.__notes__
    with pytest.raises(TypeError, match="approximate must be a str"):
        F.gelu(t, approximate=None)
    with pytest.raises(TypeError):
        F.gelu(t, "none", 1)


@pytest.mark.parametrize("fn,sig", [(F.gelu, "(py_tensor, approximate='none')"), (F.silu, "(py_tensor)"),
                                    (F.softplus, "(py_tensor, beta=1.0, threshold=20.0)"),
                                    (F.leaky_relu, "(py_tensor, negative_slope=0.01)")])
def test_signatures(fn, sig):
    assert fn.__text_signature__ == sig
    assert fn.__module__ == "functional" and fn.__self__ is F


def test_numbers_by_position_and_keyword_rounded_to_float32():
    t = Tensor(np.linspace(-6, 6, 49, dtype=np.float32))
    assert_values_equal(F.softplus(t, 2, 3).to_numpy(), F.softplus(t, threshold=3.0, beta=2.0).to_numpy())
    assert_values_equal(F.softplus(t).to_numpy(), F.softplus(t, 1.0, 20.0).to_numpy())
    assert_values_equal(F.leaky_relu(t, 0.1).to_numpy(), F.leaky_relu(t, negative_slope=float(np.float32(0.1))).to_numpy())
    assert_values_equal(F.leaky_relu(t).to_numpy(), F.leaky_relu(t, 0.01).to_numpy())
    for bad in (lambda: F.softplus(t, beta="2"), lambda: F.leaky_relu(t, negative_slope=Tensor([1.0])),
                lambda: F.softplus(t, gamma=2.0), lambda: F.leaky_relu(t, 0.1, 0.2)):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError) as info:
        F.softplus(t, threshold=[1.0])
    assert "while processing 'threshold'" in info.value.__notes__


@pytest.mark.parametrize("beta,threshold", [(1.0, 20.0), (2.0, 3.0), (0.5, 1.0), (-1.0, 2.0), (3.0, -1.0)])
def test_softplus_is_the_input_itself_where_beta_x_passes_the_threshold(beta, threshold):
    x = np.concatenate([np.linspace(-30, 30, 601), [threshold / beta * (1 + d) for d in (-1e-7, 0, 1e-7)]])
    x = x.astype(np.float32)
    got = F.softplus(Tensor(x), beta, threshold).to_numpy()
    over = (x * np.float32(beta)) > np.float32(threshold)  # PyTorch's test: beta x in float32
    np.testing.assert_array_equal(got[over].view(np.uint32), x[over].view(np.uint32))
    below = entry("softplus").ref(x[~over].astype(np.float64), (beta, threshold))  # the formula there
    assert_within_ulp(got[~over], below)
    assert over.any() and (~over).any()


def test_limits_at_infinity_and_nan():
    """At -inf gelu and silu give -0, their limits (x Phi(x) evaluated literally is -inf * 0); their
    gradients there are the limits 0 (and 1 at +inf); NaN passes through erf and every activation."""
    x = np.array([-np.inf, np.inf, np.nan], np.float32)
    for name in ("gelu", "gelu_tanh", "silu"):
        t = Tensor(x, requires_grad=True)
        y = entry(name).call(t, None)
        got = y.to_numpy()
        assert got[0] == 0 and np.signbit(got[0]) and got[1] == np.inf and np.isnan(got[2]), name
        y.backward()
        np.testing.assert_array_equal(t.grad()[:2], [0.0, 1.0])
        Tensor.clear_graph()
    for e, p in CASES:
        if e.name in ("erf", "gelu", "gelu_tanh", "silu", "softplus", "leaky_relu"):
            assert np.isnan(e.call(Tensor(x[2:]), p).to_numpy()[0]), e.id


def test_erf_is_odd_and_saturates():
    x = np.array([0.0, 1e-45, 1e-30, 0.5, 3.9, 3.93, 10.0, np.inf], np.float32)
    pos = Tensor(x).erf().to_numpy()
    neg = Tensor(-x).erf().to_numpy()
    np.testing.assert_array_equal(neg.view(np.uint32), (-pos).view(np.uint32))
    assert pos[-3:].tolist() == [1.0, 1.0, 1.0]
    assert pos[1] == np.float32(2 / math.sqrt(math.pi) * 1e-45) or pos[1] == np.float32(1e-45)


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("e,p", [(e, p) for e, p in CASES if e.name in
                                 ("erf", "gelu", "gelu_tanh", "silu", "softplus", "leaky_relu")],
                         ids=lambda v: getattr(v, "id", str(v)))
def test_values_match_pytorch(dtype, e, p):
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.normal(0, 3, 2000), rng.uniform(-30, 30, 500)]).astype(np.float32)
    torch_dtype = {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}[dtype]
    want = e.torch(torch, p)(torch.tensor(x).to(torch_dtype)).float().numpy()
    got = e.call(Tensor(x, dtype=dtype), p).to_numpy().astype(np.float32)
    tol = {"f32": 4e-7, "f16": 1e-3, "bf16": 8e-3}[dtype]
    # PyTorch's gelu computes x (1 + erf(x / sqrt 2)) / 2 (or 1 + tanh), which loses digits to
    # cancellation for negative x, and its float32 erf errs by several ulp near -1: an absolute
    # error up to about |x| 2^-20 (-0 where the value is -4e-9, 1.4e-4 relative at x = -2.9); the
    # results here are within 1 ulp of the exact ones (test_unary.py, test_math_accuracy.py).
    atol = np.maximum(1.0, np.abs(x)) * 2.0**-20 if e.name.startswith("gelu") else tol * 1e-3
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = np.isnan(got) | (np.abs(got.astype(np.float64) - want) <= atol + tol * np.abs(want))
    assert ok.all(), (x[~ok][:5], got[~ok][:5], want[~ok][:5])
