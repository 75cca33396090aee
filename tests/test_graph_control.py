"""Graph control: detach(), the Tensor.no_grad() scope (per thread, nested, exception-safe, also as
a decorator) and backward(gradient) with a chosen seed, checked against PyTorch and analytic
gradients. What is pushed on the tape is watched through the private test module's own Tensor
class and tape."""

from __future__ import annotations

import os
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import norva_core
from elementwise_registry import CASES, case_id
from helpers import FLOAT_DTYPES, NP_DTYPE, assert_values_equal, layout_tensor, run_in_thread, run_python
from norva_core import Tensor, nn

nt = pytest.importorskip("_norva_testing")
relu = nn.functional.relu


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    nt.tape_clear()
    yield
    Tensor.clear_graph()
    nt.tape_clear()
    assert nt.pause_depth() == 0


def tape_growth(op):
    before = nt.tape_size()
    result = op()
    return result, nt.tape_size() - before


# Every operation that records, as (name, function of a tensor x of shape [2, 2] requiring
# gradients, a constant c of the same shape, and the namespace holding nn.functional's functions
# for x's Tensor class: norva_core.nn.functional, or the test module). The one-operand functions
# come from the registry, every case of their numbers.
RECORDING = {
    "add": lambda x, c, fns: x + c,
    "sub": lambda x, c, fns: c - x,
    "mul": lambda x, c, fns: x * c,
    "div": lambda x, c, fns: c / x,
    "matmul": lambda x, c, fns: c @ x,
    "scalar add": lambda x, c, fns: 2.0 + x,
    "scalar sub": lambda x, c, fns: x - 2.0,
    "scalar mul": lambda x, c, fns: x * 3.0,
    "scalar div": lambda x, c, fns: x / 4.0,
    "number / tensor": lambda x, c, fns: 1.0 / x,
    "reshape": lambda x, c, fns: x.reshape([4]),
    "transpose": lambda x, c, fns: x.transpose(0, 1),
    "T": lambda x, c, fns: x.T,
    "mT": lambda x, c, fns: x.mT,
    "permute": lambda x, c, fns: x.permute(1, 0),
    "squeeze": lambda x, c, fns: x.reshape([1, 4]).squeeze(),
    "expand_dims": lambda x, c, fns: x.expand_dims(0),
    "flatten": lambda x, c, fns: x.flatten(),
    "broadcast_to": lambda x, c, fns: x.broadcast_to([3, 2, 2]),
    "split": lambda x, c, fns: x.split(2)[1],
    "astype": lambda x, c, fns: x.astype("f16"),
    "astype to own type": lambda x, c, fns: x.astype("f32"),
}
RECORDING.update({case_id(e, p): (lambda x, c, fns, e=e, p=p: e.call(x, p, fns)) for e, p in CASES})


def operands(T):
    return (T([[1.0, -2.0], [3.0, 4.0]], requires_grad=True), T([[0.5, 1.0], [2.0, -1.0]]))


# ---- detach ---------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOAT_DTYPES + ("bool",))
@pytest.mark.parametrize("requires_grad", [True, False])
def test_detach_shares_the_storage_and_leaves_the_graph(dtype, requires_grad):
    x = nt.Tensor(np.arange(6).reshape(2, 3), dtype=dtype, requires_grad=requires_grad).transpose(0, 1)
    d, pushed = tape_growth(x.detach)
    assert pushed == 0
    assert nt.shares_storage(d, x)
    assert not d.requires_grad and d.grad() is None
    assert (d.shape, d.strides, d.dtype) == (x.shape, x.strides, x.dtype)
    assert_values_equal(d.to_numpy(), x.to_numpy())


def test_detached_path_gets_no_gradient():
    """y = x.detach() * x: the gradient flows through the second factor only (PyTorch: the same)."""
    values = np.array([[1.0, -2.0], [3.0, 0.5]], np.float32)
    x = Tensor(values, requires_grad=True)
    d = x.detach()
    (d * x).backward()
    np.testing.assert_array_equal(x.grad(), values)
    assert d.grad() is None


def test_detach_of_a_stale_tensor_is_a_usable_constant():
    old = Tensor([1.0, 2.0], requires_grad=True)
    Tensor.clear_graph()
    with pytest.raises(RuntimeError, match="graph is gone"):
        old * 2.0
    x = Tensor([3.0, 4.0], requires_grad=True)
    (x * old.detach()).backward()
    np.testing.assert_array_equal(x.grad(), [1.0, 2.0])


# ---- no_grad: what it stops ------------------------------------------------------------------


@pytest.mark.parametrize("name", RECORDING)
def test_operations_in_a_scope_record_nothing(name):
    op = RECORDING[name]
    x, c = operands(nt.Tensor)
    recorded, pushed = tape_growth(lambda: op(x, c, nt))
    assert recorded.requires_grad and pushed >= 1  # the operation does record outside a scope
    with nt.Tensor.no_grad():
        result, pushed = tape_growth(lambda: op(x, c, nt))
    assert not result.requires_grad and result.grad() is None
    assert pushed == 0
    assert_values_equal(result.to_numpy(), recorded.to_numpy())
    # and it records again after the scope
    again, pushed = tape_growth(lambda: op(x, c, nt))
    assert again.requires_grad and pushed >= 1


@pytest.mark.parametrize("name", RECORDING)
def test_results_in_a_scope_do_not_require_gradients(name):
    x, c = operands(Tensor)
    with Tensor.no_grad():
        result = RECORDING[name](x, c, nn.functional)
    assert not result.requires_grad
    with pytest.raises(ValueError, match="does not require grad"):
        result.backward()
    assert RECORDING[name](x, c, nn.functional).requires_grad


def test_unrecorded_branch_contributes_no_gradient():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = x * 2.0
    with Tensor.no_grad():
        z = y * 3.0
    w = y * 4.0 + z  # z is a constant here
    w.backward()
    np.testing.assert_array_equal(x.grad(), [8.0, 8.0])
    np.testing.assert_array_equal(y.grad(), [4.0, 4.0])


def test_leaves_are_registered_inside_a_scope():
    """Like PyTorch: requires_grad=True makes a leaf even inside the scope; operations on it
    there record nothing; backward() works inside the scope."""
    with nt.Tensor.no_grad():
        x, pushed = tape_growth(lambda: nt.Tensor([1.0, 2.0], requires_grad=True))
        assert x.requires_grad and pushed == 1
        assert not (x * 2.0).requires_grad
    y = x * 5.0
    with nt.Tensor.no_grad():
        y.backward()
    np.testing.assert_array_equal(x.grad(), [5.0, 5.0])


def test_stale_tensors_are_plain_values_in_a_scope():
    """Nothing is recorded, so a tensor from a cleared graph can take part in any operation."""
    old = Tensor([1.0, 2.0], requires_grad=True)
    Tensor.clear_graph()
    with Tensor.no_grad():
        assert (old * 2.0).to_numpy().tolist() == [2.0, 4.0]
        assert relu(old - 1.5).to_numpy().tolist() == [0.0, 0.5]


def test_non_recording_operations_are_unchanged():
    x, c = operands(Tensor)
    with Tensor.no_grad():
        assert (x > c).to_numpy().tolist() == [[True, False], [True, True]]
        assert x.zeros_like().to_numpy().sum() == 0
        assert x.requires_grad  # the operands themselves keep their flag


# ---- no_grad: scopes -------------------------------------------------------------------------


def recording():
    x = nt.Tensor([1.0], requires_grad=True)
    return (x * 2.0).requires_grad


def test_nested_scopes():
    outer, inner = nt.Tensor.no_grad(), nt.Tensor.no_grad()
    assert recording() and nt.pause_depth() == 0
    with outer:
        with inner:
            assert not recording() and nt.pause_depth() == 2
        assert not recording() and nt.pause_depth() == 1  # the outer scope is still in force
    assert recording() and nt.pause_depth() == 0


def test_one_object_entered_twice():
    scope = nt.Tensor.no_grad()
    with scope:
        with scope:
            assert nt.pause_depth() == 2
        assert not recording()
    assert recording()


@pytest.mark.parametrize("depth", [1, 3])
def test_scope_ends_when_the_body_raises(depth):
    def body(level):
        with nt.Tensor.no_grad():
            if level == 1:
                raise KeyError("inside")
            body(level - 1)

    with pytest.raises(KeyError, match="inside"):
        body(depth)
    assert nt.pause_depth() == 0 and recording()


def test_exit_does_not_suppress_the_exception():
    scope = Tensor.no_grad()
    assert scope.__enter__() is None
    assert scope.__exit__(ValueError, ValueError("x"), None) is False


def test_exit_takes_the_three_exception_arguments():
    scope = nt.Tensor.no_grad()
    with scope:
        with pytest.raises(TypeError, match="3 arguments"):
            scope.__exit__()
        assert nt.pause_depth() == 1  # the refused call left the scope in force
    assert nt.pause_depth() == 0


def test_exit_without_enter_is_refused():
    with pytest.raises(RuntimeError, match="not entered"):
        nt.Tensor.no_grad().__exit__(None, None, None)
    assert nt.pause_depth() == 0 and recording()


def test_scope_object_and_its_type():
    scope = Tensor.no_grad()
    assert type(scope) is norva_core.NoGrad
    assert type(scope).__module__ == "norva" and type(scope).__name__ == "NoGrad"
    assert "NoGrad" not in norva_core.__all__
    assert type(Tensor([1.0]).no_grad()) is norva_core.NoGrad  # static: callable on an instance
    with pytest.raises(TypeError):
        norva_core.NoGrad()
    with pytest.raises(TypeError):
        Tensor.no_grad(True)


# ---- no_grad: threads ------------------------------------------------------------------------


def test_each_thread_has_its_own_scope():
    """A thread inside a scope does not stop another thread from recording, at the same time."""
    inside, checked = threading.Barrier(2), threading.Barrier(2)
    seen = {}

    def paused():
        with nt.Tensor.no_grad():
            inside.wait()
            seen["paused thread records"] = recording()
            checked.wait()

    def free():
        inside.wait()
        seen["other thread records"] = recording()
        checked.wait()

    threads = [threading.Thread(target=paused), threading.Thread(target=free)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {"paused thread records": False, "other thread records": True}


def test_new_threads_record_whatever_their_creator_does():
    with nt.Tensor.no_grad():
        assert run_in_thread(lambda: (recording(), nt.pause_depth())) == (True, 0)
        assert not recording()


def test_scope_entered_on_one_thread_cannot_be_left_on_another():
    scope = nt.Tensor.no_grad()
    scope.__enter__()
    try:
        with pytest.raises(RuntimeError, match="not entered"):
            run_in_thread(lambda: scope.__exit__(None, None, None))
        assert nt.pause_depth() == 1
    finally:
        scope.__exit__(None, None, None)


# ---- no_grad as a decorator ------------------------------------------------------------------


def test_decorated_function_runs_in_a_scope():
    calls = []

    @nt.Tensor.no_grad()
    def evaluate(x, *, scale):
        """Evaluates."""
        calls.append(nt.pause_depth())
        return x * scale

    x = nt.Tensor([1.0, 2.0], requires_grad=True)
    y, pushed = tape_growth(lambda: evaluate(x, scale=3.0))
    assert not y.requires_grad and pushed == 0
    assert y.to_numpy().tolist() == [3.0, 6.0]
    assert calls == [1] and recording()
    assert evaluate.__name__ == "evaluate" and evaluate.__doc__ == "Evaluates."
    assert evaluate.__wrapped__.__name__ == "evaluate"


def test_decorated_function_that_raises_ends_its_scope():
    @Tensor.no_grad()
    def fail():
        raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        fail()
    assert (Tensor([1.0], requires_grad=True) * 2.0).requires_grad


def test_decorated_method_binds_to_its_instance():
    class Model:
        def __init__(self):
            self.w = nt.Tensor([2.0], requires_grad=True)

        @nt.Tensor.no_grad()
        def predict(self, x):
            return x * self.w

    m = Model()
    y = m.predict(nt.Tensor([3.0]))
    assert y.to_numpy().tolist() == [6.0] and not y.requires_grad
    assert Model.predict(m, nt.Tensor([1.0])).to_numpy().tolist() == [2.0]


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((print, print), {}), ((), {"f": print})])
def test_decorator_takes_one_callable(args, kwargs):
    with pytest.raises(TypeError, match="one callable"):
        Tensor.no_grad()(*args, **kwargs)


@Tensor.no_grad()
def module_level_evaluation(x):
    """Decorated at module level: pickled by reference."""
    return x * 2.0


def test_decorated_function_is_an_ordinary_function():
    import pickle
    import types
    import weakref

    f = module_level_evaluation
    assert type(f) is types.FunctionType
    assert f.__module__ == __name__ and f.__qualname__ == "module_level_evaluation"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert weakref.ref(f)() is f
    y = f(Tensor([1.0], requires_grad=True))
    assert y.to_numpy().tolist() == [2.0] and not y.requires_grad
    assert (Tensor([1.0], requires_grad=True) * 2.0).requires_grad


def test_decorated_function_is_a_multiprocessing_target():
    # A spawned process gets the target by reference, imports its module and calls it.
    out = run_python("""
        import multiprocessing as mp
        import sys
        sys.path.insert(0, sys.argv[1])
        from test_graph_control import module_level_evaluation
        if __name__ == "__main__":
            with mp.get_context("spawn").Pool(1) as pool:
                print(pool.apply(module_level_evaluation, (3.0,)))
    """, args=[os.path.dirname(__file__)])
    assert out.split() == ["6.0"]


def test_decorated_generator_runs_every_step_in_a_scope():
    w = Tensor([1.0], requires_grad=True)
    log = []

    def records():
        return (w * 1.0).requires_grad

    @Tensor.no_grad()
    def steps():
        """Yields."""
        try:
            received = yield (w * 2.0).requires_grad
            log.append(("sent", received, records()))
            try:
                yield (w * 3.0).requires_grad
            except KeyError as e:
                log.append(("thrown", e.args[0], records()))
            yield (w * 4.0).requires_grad
            return "done"
        finally:
            log.append(("finally", records()))

    assert list(steps()) == [False, False, False] and records()
    assert steps.__name__ == "steps" and steps.__doc__ == "Yields."
    import inspect
    assert inspect.isgeneratorfunction(steps)

    g = steps()
    assert next(g) is False
    assert records()  # the caller between two steps records again
    assert (w * 2.0).requires_grad
    assert g.send("x") is False and log[-1] == ("sent", "x", False)
    assert g.throw(KeyError("k")) is False and log[-1] == ("thrown", "k", False)
    g.close()
    assert log[-1] == ("finally", False) and records()

    def outer():
        result = yield from steps()
        log.append(("returned", result))

    assert list(outer()) == [False, False, False] and log[-1] == ("returned", "done")

    @Tensor.no_grad()
    def failing():
        yield 1
        raise ZeroDivisionError

    g = failing()
    assert next(g) == 1
    with pytest.raises(ZeroDivisionError):
        next(g)
    assert records()


# ---- backward(gradient) ----------------------------------------------------------------------


def assert_grads(tensors, expected):
    for t, e in zip(tensors, expected, strict=True):
        got = t.grad()
        assert got is not None and got.dtype == np.float32
        np.testing.assert_allclose(got, e, rtol=1e-5, atol=1e-5)


def product_graph(T, a, b, c):
    """(a, b, y) with y = (a @ b) * c + a @ b: the gradients of a and b depend on the seed."""
    A, B = T(a, requires_grad=True), T(b, requires_grad=True)
    return A, B, (A @ B) * T(c) + A @ B


@settings(max_examples=40)
@given(seed=st.integers(0, 2**32 - 1), m=st.integers(1, 4), k=st.integers(1, 4), n=st.integers(1, 4))
def test_seeded_pass_matches_analytic_gradients(seed, m, k, n):
    """backward(g) gives the gradients of sum(y * g): (g * (c + 1)) @ b.T and a.T @ (g * (c + 1))."""
    Tensor.clear_graph()
    rng = np.random.default_rng(seed)
    a, b = rng.standard_normal((m, k), np.float32), rng.standard_normal((k, n), np.float32)
    c, g = rng.standard_normal((m, n), np.float32), rng.standard_normal((m, n), np.float32)
    A, B, y = product_graph(Tensor, a, b, c)
    y.backward(g)
    gy = (g * (c + 1)).astype(np.float64)
    assert_grads([A, B], [gy @ b.T, a.T @ gy])
    np.testing.assert_array_equal(y.grad(), g)  # the root's own gradient is the seed


def test_seeded_pass_matches_pytorch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(11)
    a, b = rng.standard_normal((3, 4), np.float32), rng.standard_normal((4, 2), np.float32)
    c, g = rng.standard_normal((3, 2), np.float32), rng.standard_normal((3, 2), np.float32)
    A, B, y = product_graph(Tensor, a, b, c)
    y.backward(gradient=Tensor(g))
    ta, tb = torch.tensor(a, requires_grad=True), torch.tensor(b, requires_grad=True)
    ((ta @ tb) * torch.tensor(c) + ta @ tb).backward(gradient=torch.tensor(g))
    assert_grads([A, B], [ta.grad.numpy(), tb.grad.numpy()])


def test_seed_equals_multiplying_by_a_constant_first():
    rng = np.random.default_rng(2)
    a, g = rng.standard_normal((2, 3), np.float32), rng.standard_normal((2, 3), np.float32)
    x = Tensor(a, requires_grad=True)
    y = relu(x) * 3.0
    (y * Tensor(g)).backward()
    expected = x.grad()
    Tensor.clear_graph()
    x = Tensor(a, requires_grad=True)
    (relu(x) * 3.0).backward(g)
    assert_values_equal(x.grad(), expected)


@pytest.mark.parametrize("form", ["tensor", "ndarray float64", "list", "keyword", "transposed tensor"])
def test_gradient_forms(form):
    g = np.array([[1.0, -2.0, 0.5], [4.0, 0.0, -1.5]])
    x = Tensor(np.ones((2, 3)), requires_grad=True)
    y = x * 2.0
    if form == "tensor":
        y.backward(Tensor(g))
    elif form == "ndarray float64":
        y.backward(g)
    elif form == "list":
        y.backward(g.tolist())
    elif form == "keyword":
        y.backward(gradient=g)
    else:
        y.backward(layout_tensor(g, "f32", perm=(1, 0)))
    np.testing.assert_array_equal(x.grad(), 2 * g)
    np.testing.assert_array_equal(y.grad(), g)


@pytest.mark.parametrize("gradient", [None, "absent"])
def test_no_gradient_seeds_ones(gradient):
    x = Tensor([[1.0, 2.0]], requires_grad=True)
    y = x * 3.0
    if gradient == "absent":
        y.backward()
    else:
        y.backward(gradient)
    np.testing.assert_array_equal(x.grad(), [[3.0, 3.0]])


def test_zero_dimensional_root_takes_a_number():
    x = Tensor(2.0, requires_grad=True)
    (x * x).backward(0.5)
    assert x.grad().shape == () and x.grad() == 2.0


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
def test_data_is_converted_to_the_roots_element_type(dtype):
    """Data are converted as the constructor converts them: rounded to the root's type."""
    g = np.array([1.0009765625 + 2.0**-12, 3.1415926, -65519.0, 1e-9])
    x = Tensor(np.ones(4), dtype=dtype, requires_grad=True)
    y = x * 1.0
    y.backward(g)
    assert_values_equal(y.grad(), g.astype(NP_DTYPE[dtype]))
    assert_values_equal(x.grad(), g.astype(NP_DTYPE[dtype]))


def test_gradient_tensor_is_only_read():
    x = Tensor([1.0, 2.0], requires_grad=True)
    g = Tensor([3.0, 4.0], requires_grad=True)
    (x * 2.0).backward(g)
    np.testing.assert_array_equal(x.grad(), [6.0, 8.0])
    assert g.grad() is None
    np.testing.assert_array_equal(g.to_numpy(), [3.0, 4.0])


@pytest.mark.parametrize("root_dtype, g_dtype", [("f32", "f16"), ("f16", "f32"), ("bf16", "f16"), ("f32", "bool")])
def test_gradient_tensor_of_another_element_type_is_refused(root_dtype, g_dtype):
    names = {"f32": "F32", "f16": "F16", "bf16": "BF16", "bool": "Bool"}
    y = Tensor([1.0, 2.0], dtype=root_dtype, requires_grad=True) * 2.0
    with pytest.raises(TypeError) as e:
        y.backward(Tensor([1.0, 1.0], dtype=g_dtype))
    assert str(e.value) == (f"backward() gradient has element type {names[g_dtype]}, but the tensor "
                            f"has element type {names[root_dtype]}.")


@pytest.mark.parametrize("gradient, shape", [
    (np.ones(3), "[3]"), (np.ones((1, 2, 3)), "[1, 2, 3]"), (np.ones((3, 2)), "[3, 2]"),
    (1.0, "[]"), ("tensor", "[2, 1]"),
])
def test_gradient_of_another_shape_is_refused(gradient, shape):
    """No broadcasting: the seed must have the root's shape exactly."""
    x = Tensor(np.ones((2, 3)), requires_grad=True)
    y = x * 2.0
    y.backward()
    before = x.grad()
    if isinstance(gradient, str):
        gradient = Tensor(np.ones((2, 1)))
    with pytest.raises(ValueError) as e:
        y.backward(gradient)
    assert str(e.value) == f"backward() gradient has shape {shape}, but the tensor has shape [2, 3]."
    np.testing.assert_array_equal(x.grad(), before)  # no pass ran


@pytest.mark.parametrize("gradient, error", [([[1.0, 2.0], [3.0]], ValueError), ("abc", ValueError),
                                             ({"a": 1}, TypeError)])
def test_unconvertible_data_raise_numpys_error_with_a_note(gradient, error):
    y = Tensor([1.0, 2.0], requires_grad=True) * 2.0
    with pytest.raises(error) as e:
        y.backward(gradient)
    assert "while processing 'gradient'" in getattr(e.value, "__notes__", [])
    assert y.grad() is None


def test_checks_come_in_the_specified_order():
    # The tensor's own checks first, whatever the gradient.
    with pytest.raises(ValueError, match="does not require grad"):
        Tensor([1.0]).backward(Tensor([1.0], dtype="f16"))
    with pytest.raises(ValueError, match="does not require grad"):
        Tensor([1.0]).backward("not data")
    old = Tensor([1.0], requires_grad=True) * 2.0
    Tensor.clear_graph()
    with pytest.raises(RuntimeError, match="graph is gone"):
        old.backward([1.0])


@pytest.mark.parametrize("call", [lambda y: y.backward(None, None), lambda y: y.backward(grad=1.0),
                                  lambda y: y.backward(1.0, gradient=1.0)])
def test_argument_binding(call):
    y = Tensor([1.0], requires_grad=True) * 2.0
    with pytest.raises(TypeError, match="backward"):
        call(y)


@settings(max_examples=30)
@given(dtype=st.sampled_from(FLOAT_DTYPES), data=st.data())
def test_seed_values_reach_the_leaf_unchanged(dtype, data):
    """Through additions and a transpose the seed arrives bit for bit, in any element type."""
    Tensor.clear_graph()
    shape = data.draw(hnp.array_shapes(min_dims=2, max_dims=2, max_side=4))
    g = data.draw(hnp.arrays(np.float32, shape, elements=st.floats(-1e4, 1e4, width=32)))
    x = Tensor(np.zeros(shape[::-1], np.float32), dtype=dtype, requires_grad=True)
    (x.transpose(0, 1) + 1.0).backward(g)
    assert_values_equal(x.grad(), g.astype(NP_DTYPE[dtype]).T)
