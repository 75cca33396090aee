"""NumPy's ufuncs on tensors: the ufuncs whose operation the library has return that operation's
tensor (recorded like the method), everything else is refused with a TypeError that names the
ufunc and says what to write instead."""

import numpy as np
import pytest

import norva_core
from helpers import assert_tensor_equal
from norva_core import Tensor


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()


X = np.array([[0.5, -2.0, 3.0], [4.0, 0.25, -1.5]], np.float32)
Y = np.array([[1.0, 2.0, -3.0], [0.5, 0.25, 2.0]], np.float32)


def has(name):
    return hasattr(norva_core, name) or hasattr(Tensor, name)


# (ufunc call on tensors x, y; the same operation spelled with the tensor's own API)
CASES = {
    "add": (lambda x, y: np.add(x, y), lambda x, y: x + y),
    "add number": (lambda x, y: np.add(x, 2), lambda x, y: x + 2),
    "number add": (lambda x, y: np.add(2.5, x), lambda x, y: x + 2.5),
    "subtract": (lambda x, y: np.subtract(x, y), lambda x, y: x - y),
    "multiply numpy scalar": (lambda x, y: np.multiply(np.float32(3), x), lambda x, y: x * 3),
    "divide": (lambda x, y: np.divide(x, y), lambda x, y: x / y),
    "number true_divide": (lambda x, y: np.true_divide(1, x), lambda x, y: 1 / x),
    "matmul": (lambda x, y: np.matmul(x, y.transpose(0, 1)), lambda x, y: x @ y.transpose(0, 1)),
    "power": (lambda x, y: np.power(x, 2), lambda x, y: x ** 2),
    "negative": (lambda x, y: np.negative(x), lambda x, y: -x),
    "absolute": (lambda x, y: np.absolute(x), lambda x, y: abs(x)),
    "abs builtin of numpy": (lambda x, y: np.abs(x), lambda x, y: abs(x)),
    "exp": (lambda x, y: np.exp(x), lambda x, y: x.exp()),
    "log": (lambda x, y: np.log(abs(x)), lambda x, y: abs(x).log()),
    "sqrt": (lambda x, y: np.sqrt(abs(x)), lambda x, y: abs(x).sqrt()),
    "tanh": (lambda x, y: np.tanh(x), lambda x, y: x.tanh()),
    "add.reduce": (lambda x, y: np.add.reduce(x), lambda x, y: x.sum(axis=0)),
    "add.reduce axis None": (lambda x, y: np.add.reduce(x, axis=None), lambda x, y: x.sum()),
    "add.reduce keepdims": (lambda x, y: np.add.reduce(x, axis=1, keepdims=True),
                            lambda x, y: x.sum(axis=1, keepdims=True)),
    "maximum": (lambda x, y: np.maximum(x, y), lambda x, y: norva_core.maximum(x, y)),
    "minimum number": (lambda x, y: np.minimum(x, 0.5), lambda x, y: norva_core.minimum(x, 0.5)),
    "maximum.reduce": (lambda x, y: np.maximum.reduce(x, axis=1), lambda x, y: x.max(axis=1)),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_ufunc_is_the_tensor_operation_and_is_recorded(case, dtype):
    if "maximum" in case or "minimum" in case:
        if not has("maximum"):
            pytest.skip("maximum and minimum are not built in")
    ufunc_form, tensor_form = CASES[case]

    def run(form):
        Tensor.clear_graph()
        x = Tensor(X, dtype=dtype, requires_grad=True)
        y = Tensor(Y, dtype=dtype, requires_grad=True)
        out = form(x, y)
        assert isinstance(out, Tensor) and out.requires_grad
        out.backward()
        grads = (x.grad(), y.grad())
        return out, grads

    got, got_grads = run(ufunc_form)
    expected, expected_grads = run(tensor_form)
    assert_tensor_equal(got, np.asarray(expected))
    for g, e in zip(got_grads, expected_grads):
        assert (g is None) == (e is None)
        if g is not None:
            np.testing.assert_array_equal(g, e)


@pytest.mark.parametrize("ufunc,op", [(np.equal, "__eq__"), (np.not_equal, "__ne__"), (np.less, "__lt__"),
                                      (np.less_equal, "__le__"), (np.greater, "__gt__"),
                                      (np.greater_equal, "__ge__")])
def test_comparisons_either_side(ufunc, op):
    x = Tensor(X)
    assert_tensor_equal(ufunc(x, Tensor(Y)), ufunc(X, Y))
    assert_tensor_equal(ufunc(x, 0.5), ufunc(X, np.float32(0.5)))
    assert_tensor_equal(ufunc(0.5, x), ufunc(np.float32(0.5), X))  # the comparison is swapped


def test_logical_ufuncs_on_bool_tensors():
    a = np.array([True, False, True, False])
    b = np.array([True, True, False, False])
    ta, tb = Tensor(a, dtype="bool"), Tensor(b, dtype="bool")
    for ufunc in (np.logical_and, np.logical_or, np.logical_xor, np.bitwise_and, np.bitwise_or, np.bitwise_xor):
        assert_tensor_equal(ufunc(ta, tb), ufunc(a, b))
    for ufunc in (np.logical_not, np.invert):
        assert_tensor_equal(ufunc(ta), ufunc(a))
    assert_tensor_equal(np.logical_and.reduce(Tensor(np.ones((2, 3), bool), dtype="bool"), axis=1),
                        np.ones(2, bool))


def test_scipy_ufuncs_map_onto_the_library():
    special = pytest.importorskip("scipy.special")
    x = Tensor(X)
    assert_tensor_equal(special.expit(x), np.asarray(x.sigmoid()))
    if hasattr(Tensor, "erf"):
        assert_tensor_equal(special.erf(x), np.asarray(x.erf()))


@pytest.mark.parametrize("call,match", [
    (lambda t: np.sin(t), r"np\.sin is not supported .*np\.asarray\(t\)"),
    (lambda t: np.add.accumulate(t), r"np\.add\.accumulate is not supported"),
    (lambda t: np.add.at(t, [0], 1.0), r"np\.add\.at is not supported"),
    (lambda t: np.multiply.reduce(t), r"np\.multiply\.reduce is not supported"),
    (lambda t: np.add.reduce(t, initial=1.0), r"initial="),
    (lambda t: np.exp(t, out=np.empty((2, 3), np.float32)), r"np\.exp\(\) with out= .*never changes"),
    (lambda t: np.exp(t, dtype=np.float64), r"np\.exp\(\) with dtype="),
    (lambda t: np.add(t, np.ones(3)), r"np\.add\(\) got a NumPy array .*Tensor\(a\)"),
    (lambda t: np.ones(3) + t, r"NumPy array"),
    (lambda t: np.subtract(2.0, t), r"-t \+ number"),
    (lambda t: np.power(2.0, t), r"exponent"),
    (lambda t: np.matmul(t, 2.0), r"np\.matmul\(\) cannot combine"),
], ids=["sin", "accumulate", "at", "multiply.reduce", "initial", "out", "dtype", "array", "array operator",
        "number minus tensor", "number power tensor", "matmul number"])
def test_refusals_name_the_ufunc_and_the_way_out(call, match):
    t = Tensor(X)
    with pytest.raises(TypeError, match=match):
        call(t)


def test_conversion_errors_of_numbers_pass_through():
    t = Tensor(X)
    with pytest.raises(OverflowError):
        np.add(t, 10**400)
