"""A tensor among Python's own protocols: its representation, conversion to Python scalars and
lists (item, float, int, tolist), its element count, and its truth value."""

import math
import operator
import re
import tracemalloc

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from helpers import ALL_DTYPES, NP_DTYPE, VIEWS, layout_tensor, single_operands
from norva_core import Tensor

SHORT = {"float32": "f32", "float16": "f16", "bfloat16": "bf16", "bool": "bool"}


def numpy_style_repr(x: np.ndarray, requires_grad: bool = False) -> str:
    """The representation NumPy gives x, turned into a tensor's: "Tensor(" for "array(" (one
    column wider, so continuation lines move right by one), shapes as lists, the short element-type
    names, the element type always shown (NumPy leaves out bool's), requires_grad when set."""
    r = repr(x)
    assert r.startswith("array(")
    r = "Tensor(" + r[len("array("):].replace("\n" + " " * 6, "\n" + " " * 7)
    r = re.sub(r"shape=\(([^)]*?),?\)", lambda m: f"shape=[{m.group(1)}]", r)
    # (NumPy before 2.5 writes bfloat16 as dtype(bfloat16).)
    r = re.sub(r"dtype=(?:dtype\((\w+)\)|(\w+))", lambda m: f"dtype={SHORT[m.group(1) or m.group(2)]}", r)
    if "dtype=" not in r:
        r = r[:-1] + ", dtype=bool)"
    if requires_grad:
        r = r[:-1] + ", requires_grad=True)"
    return r


# ---- representation ----


@pytest.mark.parametrize(
    "make,expected",
    [
        (lambda: Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True),
         "Tensor([[1., 2.],\n        [3., 4.]], dtype=f32, requires_grad=True)"),
        (lambda: Tensor(3.5), "Tensor(3.5, dtype=f32)"),
        (lambda: Tensor([0.1, 1 / 3], dtype="f16"), "Tensor([0.1   , 0.3333], dtype=f16)"),
        (lambda: Tensor([0.1, 1 / 3, 256.0, 257.0], dtype="bf16"), "Tensor([0.100098, 0.333984, 256, 256], dtype=bf16)"),
        (lambda: Tensor([True, False], dtype="bool"), "Tensor([ True, False], dtype=bool)"),
        (lambda: Tensor(np.zeros((0, 3))), "Tensor([], shape=[0, 3], dtype=f32)"),
        (lambda: Tensor(np.zeros(0)), "Tensor([], dtype=f32)"),
        (lambda: Tensor([[1.0, 2.0, 3.0]]).transpose(0, 1), "Tensor([[1.],\n        [2.],\n        [3.]], dtype=f32)"),
        (lambda: Tensor(np.arange(2000.0)),
         "Tensor([0.000e+00, 1.000e+00, 2.000e+00, ..., 1.997e+03, 1.998e+03,\n"
         "        1.999e+03], shape=[2000], dtype=f32)"),
        # The extras would pass NumPy's line width (75) on the last line: they get a line of their own.
        (lambda: Tensor([1e-3 * 10**i for i in range(5)], requires_grad=True),
         "Tensor([1.e-03, 1.e-02, 1.e-01, 1.e+00, 1.e+01],\n       dtype=f32, requires_grad=True)"),
    ],
    ids=["matrix", "zero-d", "f16", "bf16", "bool", "empty", "one-zero-extent", "transposed", "summarised", "wrapped"],
)
def test_repr_examples(make, expected):
    t = make()
    assert repr(t) == expected
    assert str(t) == expected  # like PyTorch: print(t) shows what repr shows
    Tensor.clear_graph()


@given(single_operands(dtypes=ALL_DTYPES, max_dims=4, max_side=5), st.booleans(), st.sampled_from(VIEWS))
def test_repr_shows_the_values_as_numpy_does(operand, requires_grad, view):
    dtype, x, perm = operand
    t = layout_tensor(x, dtype, perm, requires_grad=requires_grad and dtype != "bool", view=view)
    with np.printoptions(linewidth=10**6):  # NumPy wraps one column earlier than a tensor
        assert repr(t) == numpy_style_repr(x, t.requires_grad)
    Tensor.clear_graph()


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_repr_follows_numpy_print_options(dtype):
    x = np.arange(30, dtype=np.float32).reshape(5, 6).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    with np.printoptions(threshold=10, edgeitems=1, linewidth=10**6):
        assert repr(t) == numpy_style_repr(x)
        assert "..." in repr(t) and "shape=[5, 6]" in repr(t)
    with np.printoptions(precision=2, linewidth=10**6):
        assert repr(Tensor([1 / 3])) == "Tensor([0.33], dtype=f32)"


def test_repr_of_a_large_tensor_copies_nothing():
    t = Tensor(np.ones((2048, 2048), np.float32))
    tracemalloc.start()
    try:
        text = repr(t)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert "..." in text
    assert peak < 1 << 20, peak  # a copy of the elements would take 16 MiB


# ---- item, float, int, tolist, size ----

ONE_ELEMENT_SHAPES = [(), (1,), (1, 1), (1, 1, 1)]
SPECIAL = [0.0, -0.0, 1.5, -2.75, 1e-8, 3e38, 65504.0, 1e-40, float("inf"), float("-inf"), float("nan")]


@pytest.mark.parametrize("shape", ONE_ELEMENT_SHAPES, ids=str)
@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("value", SPECIAL, ids=repr)
def test_one_element_converts_like_numpy(dtype, shape, value):
    with np.errstate(all="ignore"):
        x = np.full(shape, value, np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    expected = x.item()  # NumPy's: a Python float (bool for bool), the element widened exactly
    got = t.item()
    assert type(got) is type(expected)
    assert repr(got) == repr(expected)  # same value, -0.0 and nan included
    assert repr(float(t)) == repr(float(expected))
    if math.isnan(expected):
        with pytest.raises(ValueError):
            int(t)
    elif math.isinf(expected):
        with pytest.raises(OverflowError):
            int(t)
    else:
        assert int(t) == int(expected) and type(int(t)) is int
    assert repr(t.tolist()) == repr(x.tolist())


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("shape", [(0,), (2,), (3, 0), (2, 3)], ids=str)
def test_conversion_needs_exactly_one_element(dtype, shape):
    t = Tensor(np.zeros(shape), dtype=dtype)
    message = f"only a tensor with exactly one element can be converted to a Python scalar; this one has shape {list(shape)}"
    with pytest.raises(ValueError) as e:
        t.item()
    assert str(e.value) == message
    for convert in (float, int):
        with pytest.raises(TypeError) as e:
            convert(t)
        assert str(e.value) == message


@given(single_operands(dtypes=ALL_DTYPES, max_dims=4, max_side=4), st.sampled_from(VIEWS))
def test_tolist_and_size_match_numpy(operand, view):
    dtype, x, perm = operand
    t = layout_tensor(x, dtype, perm, view=view)
    got = t.tolist()
    assert repr(got) == repr(x.tolist())  # nesting, Python types and every value (NaN, -0.0)
    assert t.size == x.size and type(t.size) is int


@pytest.mark.skipif(not hasattr(Tensor, "__getitem__"), reason="tensors have no views yet")
@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_views_print_and_convert_their_own_elements(dtype):
    x = (np.arange(60, dtype=np.float32).reshape(3, 4, 5) / 4 - 7).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    for key in [(slice(None, None, -1), slice(1, None, 2)), (2, slice(None, None, -2), 0), (1, 2, slice(3, 4))]:
        v, expected = t[key], x[key]
        assert repr(v) == numpy_style_repr(expected)
        assert repr(v.tolist()) == repr(expected.tolist())
        assert v.size == expected.size
    one = t[2, 1:2, 3:4]
    assert one.item() == x[2, 1, 3].item() and float(one) == float(x[2, 1, 3])
    assert bool(one) is bool(x[2, 1, 3])


def test_tolist_returns_new_python_objects():
    t = Tensor([[1.0, 2.0]])
    a, b = t.tolist(), t.tolist()
    assert a == b == [[1.0, 2.0]] and a is not b
    a[0][0] = 9.0
    assert t.tolist() == [[1.0, 2.0]]
    assert Tensor(2.5).tolist() == 2.5 and Tensor(True, dtype="bool").tolist() is True


def test_python_numbers_from_a_one_element_tensor():
    loss = (Tensor([[1.0, 2.0]], requires_grad=True) @ Tensor([[3.0], [4.0]])) / 2
    assert f"{float(loss):.2f}" == "5.50"
    assert round(loss.item(), 1) == 5.5 and math.isclose(loss, 5.5)  # float() behind the scenes
    assert int(Tensor([-2.9])) == -2 and int(Tensor([True], dtype="bool")) == 1
    assert float(Tensor([False], dtype="bool")) == 0.0
    assert Tensor([1.0]).item() == 1.0 and Tensor([[True]], dtype="bool").item() is True
    Tensor.clear_graph()


# ---- conversions elsewhere keep their rules ----


def test_one_element_tensors_stay_tensors_as_operands():
    """A tensor operand is a tensor first: float() does not turn it into a number anywhere."""
    a = Tensor([1.0, 2.0], dtype="f16")
    one = Tensor([2.0])
    with pytest.raises(ValueError, match="Cannot operate between F16 and F32"):
        a * one  # a tensor product of two element types, not a product with the number 2
    with pytest.raises(ValueError, match="Cannot operate between F32 and F16"):
        one + a
    with pytest.raises(RuntimeError, match="dtype mismatch"):
        a < one
    for method in ("__req__", "__rgt__", "__rlt__"):
        with pytest.raises(TypeError) as e:
            getattr(a, method)(one)
        assert str(e.value) == "must be real number, not norva.Tensor"
        assert e.value.__notes__ == ["while processing 'other'"]
    with pytest.raises(TypeError) as e:
        a.reshape([one])  # extents are integers (__index__), which tensors are not
    assert e.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(TypeError):
        a.transpose(Tensor(0.0), 0)
    with pytest.raises(TypeError):
        [1, 2][Tensor(0.0)]
    with pytest.raises(TypeError):
        Tensor([1.0], requires_grad=Tensor(True, dtype="bool"))


# ---- truth values ----

TRUTH_VALUES = [0.0, -0.0, 1.0, -1.0, 1e-40, 5e-324, float("inf"), float("nan")]


@pytest.mark.parametrize("shape", ONE_ELEMENT_SHAPES, ids=str)
@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("value", TRUTH_VALUES, ids=repr)
def test_truth_value_of_one_element(dtype, shape, value):
    with np.errstate(all="ignore"):
        x = np.full(shape, value).astype(np.float32).astype(NP_DTYPE[dtype])
    t = Tensor(x, dtype=dtype)
    assert bool(t) is bool(x)  # NumPy's rule: non-zero is true, NaN too
    assert (not t) is (not bool(x))


@given(hnp.array_shapes(min_dims=1, max_dims=3, min_side=0, max_side=3).filter(lambda s: math.prod(s) != 1),
       st.sampled_from(ALL_DTYPES))
def test_truth_value_of_other_sizes_is_ambiguous(shape, dtype):
    t = Tensor(np.ones(shape), dtype=dtype)
    with pytest.raises(ValueError) as e:
        bool(t)
    what = "an empty tensor" if t.size == 0 else "a tensor with more than one element"
    assert str(e.value) == f"The truth value of {what} is ambiguous. Use any() or all()."


def test_truth_value_answers_questions_about_elements():
    a, b = Tensor([1.0]), Tensor([2.0])
    assert (a == a) and not (a == b) and (a != b) and (a < b)
    if a == b:
        pytest.fail("a one-element comparison is true only when it holds")
    rows = Tensor([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(ValueError, match="ambiguous"):
        if rows == rows:
            pass
    with pytest.raises(ValueError, match="ambiguous"):
        rows and a
    assert (Tensor([0.0]) or "fallback") == "fallback"


def test_membership_compares_elements_after_identity():
    t, u = Tensor([1.0, 2.0]), Tensor([1.0, 2.0])
    assert t in [t]  # identity comes first
    assert [t].index(t) == 0 and [t].count(t) == 1
    with pytest.raises(ValueError, match="ambiguous"):
        u in [t]  # equal values, but which equality? Ambiguous, never silently true
    one = Tensor([3.0])
    assert Tensor([3.0]) in [Tensor([1.0]), one]
    assert Tensor([4.0]) not in [Tensor([1.0]), one]
    assert t not in ["a", None]  # no tensor equality with non-numbers: identity, False
    assert operator.contains([t], t)
