"""Parameters: tensors whose value an optimizer replaces, which re-enter each graph by themselves
and keep their gradients in a sink of their own."""

import gc
import threading

import numpy as np
import pytest

from norva import Tensor, nn, optim
from norva_core import _train  # type: ignore[attr-defined]

from test_leaks import heap_bytes, linux_only, sanitized

F = nn.functional


def param(values, dtype=None):
    return nn.Parameter(Tensor(np.asarray(values, np.float32), dtype=dtype))


def test_a_parameter_is_a_tensor_everywhere():
    w = param([[1.0, 2.0], [3.0, 4.0]])
    x = Tensor([[1.0, -1.0]])
    assert isinstance(w, Tensor) and w.requires_grad and w.grad() is None
    results = [w + 1, 2 * w, w @ w, x @ w, F.relu(w), w.sum(), w[0], w[np.array([1, 0])], -w]
    expected = [np.asarray(w) + 1, 2 * np.asarray(w), np.asarray(w) @ np.asarray(w),
                np.array([[-2.0, -2.0]]), np.asarray(w), 10.0, [1.0, 2.0], [[3.0, 4.0], [1.0, 2.0]], -np.asarray(w)]
    for r, e in zip(results, expected):
        assert type(r) is Tensor and r.requires_grad
        np.testing.assert_array_equal(np.asarray(r), e)
    np.testing.assert_array_equal(np.from_dlpack(w), [[1, 2], [3, 4]])
    assert repr(w).startswith("Parameter containing:\nTensor(")
    Tensor.clear_graph()


def test_gradients_accumulate_in_the_parameter_over_passes_and_graphs():
    w = param([1.0, 2.0, 3.0])
    (w * w).sum().backward()
    np.testing.assert_array_equal(w.grad(), [2.0, 4.0, 6.0])
    Tensor.clear_graph()  # a new graph: w joins it again by itself
    (w * 3.0 + w).sum().backward()  # two reads in one graph share one leaf
    np.testing.assert_array_equal(w.grad(), [6.0, 8.0, 10.0])
    assert w.grad().dtype == np.float32
    w.zero_grad()
    assert w.grad() is None


def test_backward_from_a_parameter_itself_adds_the_seed():
    w = param([1.0, 2.0])
    w.backward()
    w.backward(np.array([0.5, -1.0]))
    np.testing.assert_array_equal(w.grad(), [1.5, 0.0])


def test_a_16_bit_parameter_accumulates_in_binary32():
    w = param([1.0, 1.0], dtype="bf16")
    for _ in range(3):
        (w * 0.01).sum().backward()
    g = w.grad()
    assert g.dtype == np.float32
    np.testing.assert_array_equal(g, 3 * np.float32(np.asarray(Tensor([0.01], dtype="bf16").astype("f32"))[0]))


def test_a_step_replaces_the_value_and_values_read_before_keep_theirs():
    w = param([1.0, 2.0, 3.0])
    array = np.asarray(w)  # a view of w's storage
    row = w[1:]  # a view tensor
    doubled = w * 2.0
    (w * w).sum().backward()
    optim.SGD([w], lr=0.5).step()
    np.testing.assert_array_equal(np.asarray(w), [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(array, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(np.asarray(row), [2.0, 3.0])
    np.testing.assert_array_equal(np.asarray(doubled), [2.0, 4.0, 6.0])
    assert w.grad() is None  # the step consumed it


def test_step_clears_the_graph_and_the_next_loop_needs_nothing_else():
    w = param([1.0])
    loss = (w * w).sum()
    loss.backward()
    opt = optim.SGD([w], lr=0.25)
    opt.step()
    with pytest.raises(RuntimeError, match="graph is gone"):
        loss.backward()
    for _ in range(3):
        (w * w).sum().backward()
        opt.step()
    np.testing.assert_allclose(np.asarray(w), [0.5**4])


def test_two_optimizers_on_one_loss_and_accumulation():
    a, b = param([1.0]), param([2.0])
    opt_a, opt_b = optim.SGD([a], lr=0.5), optim.SGD([b], lr=0.5)
    (a * b).sum().backward()
    opt_a.step()  # clears the graph; b's gradient stays in b
    opt_b.step()
    np.testing.assert_array_equal(np.asarray(a), [0.0])
    np.testing.assert_array_equal(np.asarray(b), [1.5])
    for _ in range(2):  # two micro-batches, one step
        (a + b).sum().backward()
    np.testing.assert_array_equal(b.grad(), [2.0])
    opt_b.step()
    np.testing.assert_array_equal(np.asarray(b), [0.5])


def test_a_parameter_live_on_another_threads_graph_is_a_clear_error():
    w = param([1.0, 2.0])
    ready, done = threading.Event(), threading.Event()

    def other():
        _ = w * 2.0  # w's leaf is now on this thread's graph
        ready.set()
        done.wait()
        Tensor.clear_graph()
        ready.set()

    t = threading.Thread(target=other)
    t.start()
    ready.wait()
    ready.clear()
    with pytest.raises(RuntimeError, match="another thread's graph"):
        _ = w * 3.0
    done.set()
    ready.wait()
    t.join()
    (w * 3.0).sum().backward()  # cleared there: usable here
    np.testing.assert_array_equal(w.grad(), [3.0, 3.0])
    Tensor.clear_graph()


def test_an_optimizer_refuses_a_tensor_that_is_not_a_parameter():
    w = param([1.0])
    with pytest.raises(TypeError, match="can only optimize Parameters.*norva.Tensor"):
        optim.Adam([w, Tensor([1.0], requires_grad=True)])
    Tensor.clear_graph()
    with pytest.raises(TypeError, match="expected a norva.nn.Parameter"):
        _train.has_grad(Tensor([1.0]))


def test_subclasses_are_collected():
    class Tagged(Tensor):
        pass

    t = Tagged([1.0, 2.0])
    assert type(t) is Tagged and type(t + 1) is Tensor
    t.cycle = t  # a reference cycle through the instance dict
    p = nn.Parameter([1.0])
    p.cycle = p
    del t, p
    assert gc.collect() >= 2


@linux_only
@pytest.mark.skipif("sanitized()")
def test_memory_stays_flat_over_ten_thousand_steps_of_the_three_line_loop():
    rng = np.random.default_rng(0)
    model = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4))
    opt = optim.AdamW(model.parameters(), lr=1e-3)
    x, y = Tensor(rng.normal(size=(4, 8))), rng.integers(0, 4, 4)

    def steps(n):
        for _ in range(n):
            loss = F.cross_entropy(model(x), y)
            loss.backward()
            opt.step()

    steps(500)
    gc.collect()
    before = heap_bytes()
    steps(10_000)
    gc.collect()
    grown = heap_bytes() - before
    # One leaked storage or node per step would add some 1 MB; the noise is a few KiB.
    assert grown < 128 * 1024, grown
