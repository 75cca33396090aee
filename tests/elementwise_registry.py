"""One registry of the one-operand element-wise functions (the rows of engine/cpu/unary.hpp), read
by every per-function test: the values and 16-bit rounding (test_unary.py), the exhaustive binary32
sweeps (test_math_accuracy.py), the loop levels (test_loop_levels.py), gradients of random graphs
(test_gradients.py) and recording (test_graph_control.py). test_elementwise_registry.py fails when
an engine row has no entry here, so a new function cannot be missed silently.

An entry's functions take the function's numbers `p` (None for a function without numbers; the
exponent of pow; (beta, threshold) of softplus; the slope of leaky_relu), one per case in `params`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

import norva_core

F = norva_core.nn.functional
Array = np.ndarray


@dataclass(frozen=True)
class Elementwise:
    name: str  # the engine's row name (_norva_testing.unary_names()), used in its errors
    call: Callable[..., Any]  # (tensor, p, functional=nn.functional) -> tensor
    ref: Callable[[Array, Any], Array]  # float64 reference (x, p) -> y
    derivative: Callable[[Array, Array, Any], Array]  # float64 derivative (x, y, p)
    torch: Callable[[Any, Any], Callable] | None  # (torch, p) -> PyTorch's function
    params: tuple = (None,)  # the cases of the function's numbers
    label: str | None = None  # the test id (default: name); extra call forms get their own
    positive: bool | Callable[[Any], bool] = False  # smooth only for positive operands (of p)
    kink: bool = False  # not differentiable at 0 (finite differences kept away from it)
    rounded: bool = False  # correctly rounded everywhere
    # The cases checked over all 2^32 binary32 inputs, as (p, correctly rounded); None: every case
    # in params, rounded as `rounded` says.
    sweep: tuple | None = None
    grad_eps32: float = 2.0**-19  # float32 gradient vs the float64 formula, relative
    grad_params: tuple | None = None  # the cases whose gradients are checked (None: params)
    # Values and gradients at -inf and +inf are the limits, where PyTorch's formulas give NaN
    # (-inf * 0).
    limits_at_inf: bool = False

    @property
    def id(self):
        return self.label or self.name

    def needs_positive(self, p):
        return self.positive(p) if callable(self.positive) else self.positive

    def sweep_cases(self):
        return self.sweep if self.sweep is not None else tuple((p, self.rounded) for p in self.params)

    def loop_param(self, p):
        """p as the test module's loops take it: a number or a (p, q) tuple."""
        return 0.0 if p is None else p


def _ignore(f):
    def run(*a):
        with np.errstate(all="ignore"):
            return f(*a)
    return run


def sigmoid64(x):
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-x))


def pow64(x, p):
    """C's pow in float64 with the exponent rounded to float32 (an exponent array: NumPy evaluates
    a scalar exponent 0.5 as sqrt)."""
    with np.errstate(all="ignore"):
        x = np.asarray(x, np.float64)
        return np.power(x, np.full(x.shape, float(np.float32(p))))


_erf = np.vectorize(math.erf, otypes=[np.float64])
_erfc = np.vectorize(math.erfc, otypes=[np.float64])
SQRT_2_OVER_PI = math.sqrt(2.0 / math.pi)


def gelu64(x):
    return np.where(x == -np.inf, -0.0, 0.5 * x * _erfc(-x / math.sqrt(2.0)))


def gelu_tanh64(x):
    u = SQRT_2_OVER_PI * (x + 0.044715 * x ** 3)
    return np.where(x == -np.inf, -0.0, x * sigmoid64(2.0 * u))


def silu64(x):
    return np.where(x == -np.inf, -0.0, x * sigmoid64(x))


def softplus64(x, p):
    beta, threshold = p
    y = beta * x
    soft = (np.maximum(y, 0.0) + np.log1p(np.exp(-np.abs(y)))) / beta
    return np.where(y.astype(np.float32) > threshold, x, soft)


def gelu_derivative(x):
    return 0.5 * _erfc(-x / math.sqrt(2.0)) + x * np.exp(-0.5 * x * x) / math.sqrt(2 * math.pi)


def gelu_tanh_derivative(x):
    u = SQRT_2_OVER_PI * (x + 0.044715 * x ** 3)
    t = np.tanh(u)
    return 0.5 * (1 + t) + 0.5 * x * (1 - t * t) * SQRT_2_OVER_PI * (1 + 3 * 0.044715 * x * x)


def silu_derivative(x):
    s = sigmoid64(x)
    return s * (1 + x * (1 - s))


def softplus_derivative(x, p):
    beta, threshold = p
    return np.where((beta * x).astype(np.float32) > threshold, 1.0, sigmoid64(beta * x))


# Exponents: those the engine treats apart, and others through the general path.
POWERS = (0.0, 1.0, 2.0, 3.0, -1.0, 0.5, 1.5, 2.7, -2.0, -0.5, 0.1, 1e-8, 7.0, -3.0, 40.0, -41.0,
          math.inf, -math.inf, math.nan)

REGISTRY = [
    Elementwise("neg", lambda t, p, f=F: -t, lambda x, p: -x, lambda x, y, p: -np.ones_like(x),
                lambda torch, p: torch.neg, sweep=(), rounded=True),
    Elementwise("abs", lambda t, p, f=F: abs(t), lambda x, p: np.abs(x),
                lambda x, y, p: np.sign(np.nan_to_num(x, nan=0.0)), lambda torch, p: torch.abs,
                sweep=(), rounded=True, kink=True),
    Elementwise("exp", lambda t, p, f=F: t.exp(), _ignore(lambda x, p: np.exp(x)), lambda x, y, p: y,
                lambda torch, p: torch.exp),
    Elementwise("log", lambda t, p, f=F: t.log(), _ignore(lambda x, p: np.log(x)), _ignore(lambda x, y, p: 1.0 / x),
                lambda torch, p: torch.log, positive=True),
    Elementwise("sqrt", lambda t, p, f=F: t.sqrt(), _ignore(lambda x, p: np.sqrt(x)),
                _ignore(lambda x, y, p: 1.0 / (2.0 * y)), lambda torch, p: torch.sqrt, positive=True,
                rounded=True),
    Elementwise("tanh", lambda t, p, f=F: t.tanh(), lambda x, p: np.tanh(x), lambda x, y, p: 1.0 - y * y,
                lambda torch, p: torch.tanh),
    Elementwise("sigmoid", lambda t, p, f=F: t.sigmoid(), lambda x, p: sigmoid64(x), lambda x, y, p: (1.0 - y) * y,
                lambda torch, p: torch.sigmoid),
    Elementwise("tanh", lambda t, p, f=F: f.tanh(t), lambda x, p: np.tanh(x), lambda x, y, p: 1.0 - y * y,
                lambda torch, p: torch.tanh, label="nn.functional.tanh", sweep=()),
    Elementwise("sigmoid", lambda t, p, f=F: f.sigmoid(t), lambda x, p: sigmoid64(x), lambda x, y, p: (1.0 - y) * y,
                lambda torch, p: torch.sigmoid, label="nn.functional.sigmoid", sweep=()),
    Elementwise("pow", lambda t, p, f=F: t ** p, lambda x, p: pow64(x, p),
                _ignore(lambda x, y, p: np.zeros_like(x) if p == 0 else p * pow64(x, p - 1.0)),
                lambda torch, p: (lambda v: v ** p), params=POWERS, positive=lambda p: not float(p).is_integer(),
                grad_params=(0.0, 2.0, 3.0, -1.0, 0.5, 1.5, 2.7, -2.0),
                sweep=((2.0, True), (-1.0, True), (0.5, True), (3.0, False), (1.5, False))),
    Elementwise("relu", lambda t, p, f=F: f.relu(t), lambda x, p: np.where(x > 0, x, 0.0),
                lambda x, y, p: (x > 0).astype(np.float64), lambda torch, p: torch.relu, rounded=True,
                kink=True),
    Elementwise("erf", lambda t, p, f=F: t.erf(), lambda x, p: _erf(x),
                lambda x, y, p: 2.0 / math.sqrt(math.pi) * np.exp(-x * x), lambda torch, p: torch.erf),
    Elementwise("gelu", lambda t, p, f=F: f.gelu(t), lambda x, p: gelu64(x), lambda x, y, p: gelu_derivative(x),
                lambda torch, p: torch.nn.functional.gelu, grad_eps32=2.0**-17, limits_at_inf=True),
    Elementwise("gelu_tanh", lambda t, p, f=F: f.gelu(t, approximate="tanh"), lambda x, p: gelu_tanh64(x),
                lambda x, y, p: gelu_tanh_derivative(x),
                lambda torch, p: (lambda v: torch.nn.functional.gelu(v, approximate="tanh")), grad_eps32=2.0**-17,
                limits_at_inf=True),
    Elementwise("silu", lambda t, p, f=F: f.silu(t), lambda x, p: silu64(x), lambda x, y, p: silu_derivative(x),
                lambda torch, p: torch.nn.functional.silu, grad_eps32=2.0**-17, limits_at_inf=True),
    Elementwise("softplus", lambda t, p, f=F: f.softplus(t, beta=p[0], threshold=p[1]),
                _ignore(lambda x, p: softplus64(x, p)), lambda x, y, p: softplus_derivative(x, p),
                lambda torch, p: (lambda v: torch.nn.functional.softplus(v, beta=p[0], threshold=p[1])),
                params=((1.0, 20.0), (2.0, 3.0), (0.5, 1.0)), grad_eps32=2.0**-17),
    Elementwise("leaky_relu", lambda t, p, f=F: f.leaky_relu(t, negative_slope=p), lambda x, p: np.where(x > 0, x, x * p),
                lambda x, y, p: np.where(x > 0, 1.0, p),
                lambda torch, p: (lambda v: torch.nn.functional.leaky_relu(v, negative_slope=p)),
                params=(0.01, 0.2, -0.5), rounded=True, kink=True),
]

# Every (entry, p) case, with an id for parametrised tests.
CASES = [(e, p) for e in REGISTRY for p in e.params]


def case_id(e, p):
    return e.id if p is None else f"{e.id}-{p}"


CASE_IDS = [case_id(e, p) for e, p in CASES]

# Every (entry, p, correctly rounded) case of the exhaustive sweeps.
SWEEP_CASES = [(e, p, r) for e in REGISTRY for p, r in e.sweep_cases()]

# Every (entry, p) case whose gradient is checked.
GRAD_CASES = [(e, p) for e in REGISTRY for p in (e.params if e.grad_params is None else e.grad_params)]


def entry(name):
    """The registry's first entry of an engine row (its method form where there are several)."""
    return next(e for e in REGISTRY if e.name == name)
