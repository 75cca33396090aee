"""The operator protocol: number slots (forward and reflected halves), rich comparison and the
explicit reflected comparison methods."""

import operator
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from norva_core import Tensor
from helpers import (
    ARITH_OPS,
    CMP_OPS,
    CMP_SYMBOL,
    FLOAT_DTYPES,
    NP_DTYPE,
    assert_tensor_equal,
    element_arrays,
    f32,
    layout_tensor,
    scalar_in,
    scalar_widened,
    widened,
)
from hypothesis.extra import numpy as hnp

NOTE = "while processing '{}'"


@pytest.fixture
def t():
    return Tensor([[1.0, -2.0, 0.5], [4.0, 0.0, -0.0]])


def x_of(t):
    return t.to_numpy()


class Index:
    def __index__(self):
        return 3


class AsFloat:
    def __float__(self):
        return 0.25


# ---- numbers on either side ----

_FMAX = float(np.finfo(np.float32).max)
NUMBERS = [1, True, False, np.float32(1.5), np.float64(-2.25), np.int64(7), Index(), AsFloat(), Decimal("0.1"),
           Fraction(1, 3), np.array(2.5), 1e39, -1e39, 1e-50, 16777217, 2**128, float("inf"), float("nan"),
           # around the top of the binary32 range: half-way to 2**128 and above become infinity
           _FMAX + 2.0**103, -(_FMAX + 2.0**103), np.nextafter(_FMAX + 2.0**103, 0), _FMAX + 1.5 * 2.0**102,
           -(_FMAX + 2.0**102), 2**128 - 2**103, 2**128 - 2**103 - 1]


@pytest.mark.parametrize("number", NUMBERS, ids=repr)
@pytest.mark.parametrize("op", ["add", "sub", "mul"])
def test_tensor_with_number(t, op, number):
    # The number reaches the core as binary32 (1e39 becomes infinity, 16777217 becomes 2**24).
    r = ARITH_OPS[op](t, number)
    assert_tensor_equal(r, scalar_widened(ARITH_OPS[op], x_of(t), number, "f32"))


@pytest.mark.parametrize("number", NUMBERS, ids=repr)
def test_tensor_divided_by_number_multiplies_by_reciprocal(t, number):
    with np.errstate(all="ignore"):
        r = np.float32(1) / f32(number)
    assert_tensor_equal(t / number, scalar_widened(operator.mul, x_of(t), r, "f32"))


def test_reciprocal_differs_from_quotient():
    q = (Tensor(5.0) / 3).to_numpy()[()]
    assert q == np.float32(5) * (np.float32(1) / np.float32(3))
    assert float(q) == 1.6666667461395264
    with np.errstate(all="ignore"):
        assert_tensor_equal(Tensor([1.0, -1.0, 0.0]) / 0, np.array([np.inf, -np.inf, np.nan], np.float32))
        assert_tensor_equal(Tensor([1.0, -1.0]) / -0.0, np.array([-np.inf, np.inf], np.float32))


@pytest.mark.parametrize("number", [1, True, np.float32(1), 2.5, Index(), np.float64(-3.0)], ids=repr)
def test_reflected_add_and_mul_equal_forward(t, number):
    assert_tensor_equal(number + t, x_of(t + number))
    assert_tensor_equal(number * t, x_of(t * number))
    assert_tensor_equal(t.__radd__(number), x_of(t + number))
    assert_tensor_equal(t.__rmul__(number), x_of(t * number))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("number", [2.0, 1, -3.0, 0.1, 0.0, 1e39, float("nan")], ids=repr)
def test_reflected_division(dtype, number):
    x = np.array([[1, 4, -0.5], [0, -0.0, 3]], dtype=NP_DTYPE[dtype])
    tt = Tensor(x, dtype=dtype)
    filled = np.broadcast_to(scalar_in(number, dtype), x.shape)
    expected = widened(operator.truediv, filled, x, dtype)
    assert_tensor_equal(number / tt, expected)
    assert_tensor_equal(tt.__rtruediv__(number), expected)


def test_reflected_division_values_and_recording():
    np.testing.assert_array_equal((2.0 / Tensor([1.0, 4.0])).to_numpy(), [2.0, 0.5])
    x = Tensor([1.0, 4.0], requires_grad=True)
    y = 2.0 / x
    assert y.requires_grad
    y.backward()
    # d(2/x)/dx = -2/x**2: the division node has x as its right input.
    np.testing.assert_allclose(x.grad(), [-2.0, -0.125])


def test_reflected_division_of_a_bool_tensor_fails_like_bool_division():
    b = Tensor([True, False], dtype="bool")
    with pytest.raises(TypeError) as reflected:
        2.0 / b
    with pytest.raises(TypeError) as direct:
        b / b
    assert str(reflected.value) == str(direct.value)


def test_reflected_division_keeps_transposed_layout_rule():
    x = layout_tensor(np.arange(1.0, 7.0).reshape(2, 3), "f32", (1, 0))
    r = 1.0 / x
    np.testing.assert_array_equal(r.to_numpy(), np.float32(1.0) / np.arange(1.0, 7.0, dtype=np.float32).reshape(2, 3))


@pytest.mark.parametrize(
    "expr",
    [
        lambda t: 2.0 - t,
        lambda t: t - "a",
        lambda t: None + t,
        lambda t: t + None,
        lambda t: t * 1j,
        lambda t: t @ 2,
        lambda t: 2 @ t,
        lambda t: t & True,
        lambda t: True | t,
        lambda t: t ^ 1,
        lambda t: 2 ** t,
        lambda t: t ** t,
        lambda t: t ** "a",
        lambda t: pow(t, 2, 3),
        lambda t: t // 2,
        lambda t: t % 2,
        lambda t: t << 1,
        lambda t: +t,
    ],
)
def test_unusable_operands_give_the_interpreters_type_error(t, expr):
    with pytest.raises(TypeError) as e:
        expr(t)
    assert "unsupported operand" in str(e.value) or "bad operand type" in str(e.value), str(e.value)


# ---- failed number conversions: only "not a number" declines ----


class Raising:
    """An operand whose float conversion raises the exception it was given."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class RaisingIndex:
    """An operand whose integer conversion (the float conversion's fallback) raises."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


# Every way an operator or comparison can meet its operand, in both positions where the
# interpreter lets the tensor answer (the reflected comparisons are swapped into the slot).
CONVERTING = {
    "add": lambda t, o: t + o,
    "sub": lambda t, o: t - o,
    "mul": lambda t, o: t * o,
    "div": lambda t, o: t / o,
    "radd": lambda t, o: o + t,
    "rmul": lambda t, o: o * t,
    "rdiv": lambda t, o: o / t,
    "pow": lambda t, o: t ** o,
    "pow_builtin": lambda t, o: pow(t, o),
    "pow_dunder": lambda t, o: t.__pow__(o),
    "lt": lambda t, o: t < o,
    "le": lambda t, o: t <= o,
    "eq": lambda t, o: t == o,
    "ne": lambda t, o: t != o,
    "gt": lambda t, o: t > o,
    "ge": lambda t, o: t >= o,
    "swapped_lt": lambda t, o: o < t,
    "swapped_eq": lambda t, o: o == t,
    "req": lambda t, o: t.__req__(o),
    "rgt": lambda t, o: t.__rgt__(other=o),
    "rlt": lambda t, o: t.__rlt__(o),
}


def _raisers():
    for exc in (KeyboardInterrupt(), SystemExit(3), MemoryError(), ValueError("bad"), KeyError("k"),
                ZeroDivisionError()):
        yield pytest.param(Raising(exc), exc, id=f"__float__-{type(exc).__name__}")
    yield pytest.param(RaisingIndex(OverflowError("big")), None, id="__index__-OverflowError")
    # Python's own 1.0 * 10**400 raises OverflowError: the int does not fit a double.
    yield pytest.param(10**400, None, id="int-beyond-double")
    yield pytest.param(-(2**1024), None, id="negative-int-beyond-double")


@pytest.mark.parametrize("operand, exc", list(_raisers()))
@pytest.mark.parametrize("form", list(CONVERTING))
@pytest.mark.parametrize("requires_grad", [False, True])
def test_conversion_errors_other_than_type_error_propagate(form, operand, exc, requires_grad):
    testing = pytest.importorskip("_norva_testing")
    Tensor.clear_graph()
    t = Tensor([1.0, 2.0], requires_grad=requires_grad)
    nodes = testing.tape_size()
    expected = type(exc) if exc is not None else OverflowError
    with pytest.raises(BaseException) as info:
        CONVERTING[form](t, operand)
    assert type(info.value) is expected, repr(info.value)
    if exc is not None:
        assert info.value is exc  # the very exception, not a copy or a wrapper
    else:
        # The same exception the interpreter's float conversion gives.
        with pytest.raises(OverflowError) as python:
            float(operand)
        assert str(info.value) == str(python.value)
    # The operand is converted before anything is recorded.
    assert testing.tape_size() == nodes
    Tensor.clear_graph()


@pytest.mark.parametrize("form", [f for f in CONVERTING if f not in ("req", "rgt", "rlt")])
def test_type_error_of_the_conversion_still_declines(t, form):
    """A __float__ raising TypeError says "not a number": the operators decline and the
    interpreter answers (TypeError, or identity for == and !=)."""
    operand = Raising(TypeError("not a number"))
    if form in ("eq", "swapped_eq", "ne"):
        assert CONVERTING[form](t, operand) is (form == "ne")
        return
    if form == "pow_dunder":
        # The slot's own answer, before the interpreter turns it into a TypeError.
        assert CONVERTING[form](t, operand) is NotImplemented
        return
    with pytest.raises(TypeError) as info:
        CONVERTING[form](t, operand)
    assert info.value is not operand.exc
    assert "not supported" in str(info.value) or "unsupported operand" in str(info.value), str(info.value)


def test_explicit_methods_keep_the_conversions_type_error(t):
    operand = Raising(TypeError("not a number"))
    for method in ("__req__", "__rgt__", "__rlt__"):
        with pytest.raises(TypeError) as info:
            getattr(t, method)(operand)
        assert info.value is operand.exc
        assert info.value.__notes__[-1] == NOTE.format("other")


# ---- NumPy arrays as operands ----

ARRAY_FORMS = {
    "add": lambda t, a: t + a, "radd": lambda t, a: a + t,
    "sub": lambda t, a: t - a, "rsub": lambda t, a: a - t,
    "mul": lambda t, a: t * a, "rmul": lambda t, a: a * t,
    "div": lambda t, a: t / a, "rdiv": lambda t, a: a / t,
    "matmul": lambda t, a: t @ a, "rmatmul": lambda t, a: a @ t,
    "and": lambda t, a: t & a, "rand": lambda t, a: a & t,
    "or": lambda t, a: t | a, "ror": lambda t, a: a | t,
    "xor": lambda t, a: t ^ a, "rxor": lambda t, a: a ^ t,
    "lt": lambda t, a: t < a, "rlt": lambda t, a: a < t,
    "le": lambda t, a: t <= a, "rle": lambda t, a: a <= t,
    "gt": lambda t, a: t > a, "rgt": lambda t, a: a > t,
    "ge": lambda t, a: t >= a, "rge": lambda t, a: a >= t,
}
ARRAYS = {
    "float-pair": lambda: np.array([3.0, 4.0]),
    "one-element": lambda: np.array([3.0]),
    "matrix": lambda: np.ones((2, 2), np.float32),
    "bool": lambda: np.array([True, False]),
    "empty": lambda: np.zeros(0),
}


@pytest.mark.parametrize("array", list(ARRAYS))
@pytest.mark.parametrize("form", list(ARRAY_FORMS))
@pytest.mark.parametrize("dtype", ["f32", "bool"])
def test_numpy_arrays_are_not_operands(form, array, dtype):
    """The tensor declines an array that is not a number and its __array_ufunc__ refuses NumPy
    arrays, so no answer is computed by treating the tensor as an opaque object: the expression
    raises TypeError."""
    t = Tensor([1.0, 2.0], dtype=dtype)
    with pytest.raises(TypeError):
        ARRAY_FORMS[form](t, ARRAYS[array]())


@pytest.mark.parametrize("array", list(ARRAYS))
def test_comparison_with_numpy_arrays_is_refused(array):
    # Identity (False) would be a silent wrong answer for an element-wise question.
    t = Tensor([1.0, 2.0])
    a = ARRAYS[array]()
    for compare in (lambda: t == a, lambda: a == t, lambda: t != a, lambda: a != t):
        with pytest.raises(TypeError, match="NumPy array"):
            compare()


@pytest.mark.parametrize("number", [np.array(2.0), np.array(2.0, np.float16), np.float32(2.0), np.float64(2.0),
                                    np.int64(2), np.bool_(True)], ids=repr)
@pytest.mark.parametrize("op", ["add", "mul", "div", "lt", "eq"])
def test_numpy_scalars_and_0d_arrays_stay_numbers(op, number):
    t = Tensor([1.0, 4.0])
    forward = {"add": operator.add, "mul": operator.mul, "div": operator.truediv, "lt": operator.lt,
               "eq": operator.eq}[op]
    x = x_of(t)
    value = float(number)
    with np.errstate(all="ignore"):
        if op == "div":
            expected = x * (np.float32(1) / np.float32(value))
            reflected = np.float32(value) / x
        else:
            expected = forward(x, np.float32(value))
            reflected = forward(np.float32(value), x)
    assert_tensor_equal(forward(t, number), expected)
    assert_tensor_equal(forward(number, t), reflected)


def test_array_ufunc_is_a_method_of_the_immutable_class():
    assert callable(Tensor.__array_ufunc__)
    with pytest.raises((AttributeError, TypeError)):
        Tensor.__array_ufunc__ = None  # the class stays immutable


def test_forward_half_answers_not_implemented(t):
    assert t.__add__("a") is NotImplemented
    assert t.__sub__(None) is NotImplemented
    assert t.__rsub__(2.0) is NotImplemented
    assert t.__rmatmul__(2.0) is NotImplemented
    assert t.__and__(True) is NotImplemented
    assert t.__radd__("a") is NotImplemented
    assert t.__eq__("a") is NotImplemented
    assert t.__lt__(object()) is NotImplemented


def test_core_errors_come_from_the_forward_half():
    a = Tensor([1.0, 2.0])
    h = Tensor([1.0, 2.0], dtype="f16")
    with pytest.raises(ValueError) as e:
        a + h
    assert str(e.value) == "Tensor DType mismatch during binary execution. Cannot operate between F32 and F16."
    with pytest.raises(ValueError) as e:
        h * a
    assert str(e.value) == "Tensor DType mismatch during binary execution. Cannot operate between F16 and F32."
    with pytest.raises(ValueError):
        a.__truediv__(h)
    b = Tensor([True], dtype=bool)
    with pytest.raises(ValueError) as e:
        2.0 * b
    assert str(e.value) == "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar."


def test_in_place_statements_bind_new_objects(t):
    before = x_of(t)
    a = t
    a += 1
    assert a is not t
    np.testing.assert_array_equal(x_of(t), before)
    np.testing.assert_array_equal(x_of(a), before + 1)
    a *= t
    a -= 2
    a /= 4
    np.testing.assert_array_equal(x_of(t), before)


# ---- hypothesis: numbers of every kind against the binary32 rule ----

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**130), 2**130),
    st.floats(min_value=-70000, max_value=70000),
)


@given(st.data())
def test_scalar_operators_follow_the_rounding_rule(data):
    dtype = data.draw(st.sampled_from(FLOAT_DTYPES))
    x = data.draw(element_arrays(dtype, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)))
    number = data.draw(numbers)
    tt = Tensor(x, dtype=dtype)
    for name in ("add", "sub", "mul"):
        assert_tensor_equal(ARITH_OPS[name](tt, number), scalar_widened(ARITH_OPS[name], x, number, dtype))
    for name in ("eq", "ne", "lt", "le", "gt", "ge"):
        assert_tensor_equal(CMP_OPS[name](tt, number), scalar_widened(CMP_OPS[name], x, number, dtype), "bool")
    with np.errstate(all="ignore"):
        r = np.float32(1) / f32(number)
    # The binary32 reciprocal itself multiplies the widened elements: it is not rounded to the
    # element type first, unlike a factor of a multiplication.
    assert_tensor_equal(tt / number, widened(operator.mul, x, np.broadcast_to(r, np.shape(x)), dtype))


# ---- rich comparison ----

@pytest.mark.parametrize("name", sorted(CMP_OPS))
def test_comparisons_with_tensor_and_number(t, name):
    op = CMP_OPS[name]
    u = Tensor([[1.0, 2.0, 0.5], [np.nan, -0.0, 0.0]])
    assert_tensor_equal(op(t, u), widened(op, x_of(t), x_of(u), "f32"), "bool")
    assert_tensor_equal(op(t, 0.5), widened(op, x_of(t), np.float32(0.5), "f32"), "bool")


@pytest.mark.parametrize(
    "swapped,direct",
    [(lambda t: 2 < t, lambda t: t > 2), (lambda t: 2 <= t, lambda t: t >= 2), (lambda t: 2 == t, lambda t: t == 2),
     (lambda t: 2 > t, lambda t: t < 2), (lambda t: 2 >= t, lambda t: t <= 2), (lambda t: 2 != t, lambda t: t != 2)],
)
def test_number_on_the_left_is_swapped_by_the_interpreter(t, swapped, direct):
    assert_tensor_equal(swapped(t), x_of(direct(t)), "bool")


def test_comparisons_with_unusable_objects(t):
    assert (t == "a") is False
    assert (t == None) is False  # noqa: E711
    assert (t != "a") is True
    assert (t != None) is True  # noqa: E711
    for cmp in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            cmp(t, "a")


def test_not_equal_is_element_wise():
    a = Tensor([np.nan, 0.0, -0.0, 1.0, 2.0])
    b = Tensor([np.nan, -0.0, 0.0, 1.0, 3.0])
    assert_tensor_equal(a != b, np.array([True, False, False, False, True]))
    assert_tensor_equal(a != a, np.array([True, False, False, False, False]))
    assert_tensor_equal(a != 0.0, np.array([True, False, False, True, True]))
    assert_tensor_equal(a != float("nan"), np.ones(5, bool))
    p = Tensor([True, False], dtype=bool)
    q = Tensor([[True], [False]], dtype=bool)
    assert_tensor_equal(p != q, np.array([[False, True], [True, False]]))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_not_equal_is_never_recorded(dtype):
    x = Tensor([1.0, 2.0], dtype=dtype, requires_grad=True)
    for r in (x != x, x != 1.0, x == x, x < 2.0, x.__rgt__(1.0)):
        assert r.requires_grad is False
        assert r.dtype == "bool"
        assert r.grad() is None


def test_not_equal_type_errors():
    a = Tensor([1.0])
    with pytest.raises(RuntimeError) as e:
        a != Tensor([1.0], dtype="bf16")
    assert str(e.value) == "Tensor device or dtype mismatch for element-wise != operation."
    with pytest.raises(RuntimeError) as e:
        Tensor([True], dtype=bool) != 1
    assert str(e.value) == "Tensor device or dtype mismatch for scalar != operation."
    with pytest.raises(RuntimeError) as e:
        Tensor([1.0, 2.0]) != Tensor([1.0, 2.0, 3.0])
    assert str(e.value) == "Shape mismatch: cannot broadcast [2] and [3]"


@pytest.mark.parametrize("name", sorted(CMP_OPS))
def test_comparison_type_errors(name):
    op = CMP_OPS[name]
    with pytest.raises(RuntimeError) as e:
        op(Tensor([1.0]), Tensor([True], dtype=bool))
    assert str(e.value) == f"Tensor device or dtype mismatch for element-wise {CMP_SYMBOL[name]} operation."
    with pytest.raises(RuntimeError) as e:
        op(Tensor([True], dtype=bool), 1.0)
    assert str(e.value) == f"Tensor device or dtype mismatch for scalar {CMP_SYMBOL[name]} operation."


# ---- __req__, __rgt__, __rlt__ ----

@pytest.mark.parametrize(
    "method,equivalent",
    [("__req__", operator.eq), ("__rgt__", operator.lt), ("__rlt__", operator.gt)],
)
@pytest.mark.parametrize("number", [2.0, 0.5, -0.0, 1, True, float("nan"), 1e39], ids=repr)
def test_explicit_reflected_comparisons(t, method, equivalent, number):
    expected = x_of(equivalent(t, number))
    assert_tensor_equal(getattr(t, method)(number), expected, "bool")
    assert_tensor_equal(getattr(t, method)(other=number), expected, "bool")


@pytest.mark.parametrize("method", ["__req__", "__rgt__", "__rlt__"])
def test_explicit_reflected_comparisons_refuse_non_numbers(t, method):
    for other in (t, "2", None, [1.0]):
        with pytest.raises(TypeError) as e:
            getattr(t, method)(other)
        assert e.value.__notes__ == [NOTE.format("other")]
    for args, kwargs in [((), {}), ((1.0, 2.0), {}), ((), {"value": 1.0})]:
        with pytest.raises(TypeError):
            getattr(t, method)(*args, **kwargs)


def test_explicit_reflected_comparison_on_bool_fails_in_core():
    with pytest.raises(RuntimeError) as e:
        Tensor([True], dtype=bool).__rgt__(1.0)
    assert str(e.value) == "Tensor device or dtype mismatch for scalar < operation."


# ---- logical operators ----

def test_logical_operators():
    a = Tensor([[True, False, True]], dtype=bool)
    b = Tensor([[True], [False]], dtype=bool)
    x, y = x_of(a), x_of(b)
    assert_tensor_equal(a & b, x & y)
    assert_tensor_equal(a | b, x | y)
    assert_tensor_equal(a ^ b, x ^ y)
    assert_tensor_equal(~a, ~x)
    assert_tensor_equal(a ^ a, np.zeros((1, 3), bool))


@pytest.mark.parametrize("op", [operator.and_, operator.or_, operator.xor])
def test_logical_operators_need_bool(op):
    for left, right in [("f32", "bool"), ("bool", "f16"), ("bf16", "bf16")]:
        with pytest.raises(RuntimeError) as e:
            op(Tensor([1.0], dtype=left), Tensor([1.0], dtype=right))
        assert str(e.value) == "Logical operations are only supported for Bool data types."


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_invert_needs_bool(dtype):
    with pytest.raises(RuntimeError) as e:
        ~Tensor([1.0], dtype=dtype)
    assert str(e.value) == "Logical NOT is only supported for Bool data type."


def test_invert_keeps_layout_and_never_records():
    x = np.array([[True, False, False], [True, True, False]])
    a = layout_tensor(x, "bool", (1, 0))
    r = ~a
    assert r.strides == a.strides
    assert_tensor_equal(r, ~x)
    assert r.requires_grad is False
