"""Per-thread tapes, the lifetime of graph memory, deep graphs and a pass that fails part-way."""

import gc
import os
import threading
import tracemalloc

import numpy as np
import pytest

import norva_core
from helpers import STALE, run_in_thread, run_python
from norva_core import Tensor

relu = norva_core.nn.functional.relu
linux_only = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc/self/statm")
# Resident-size measurements need an allocator that hands freed blocks back; AddressSanitizer keeps
# them in quarantine.
measures_rss = pytest.mark.skipif(
    not os.path.exists("/proc/self/statm") or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="measures the resident size with the system allocator")


@pytest.fixture(autouse=True)
def fresh_tape():
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()




# --- threads ---------------------------------------------------------------------------------


def test_graph_of_another_thread_is_invisible():
    def build():
        x = Tensor([1.0, 2.0], requires_grad=True)
        y = x * 3.0
        y.backward()
        return x, y

    x, y = run_in_thread(build)
    # Both were recorded on the other thread's tape.
    assert x.grad() is None and y.grad() is None
    with pytest.raises(RuntimeError, match=STALE):
        y.backward()
    with pytest.raises(RuntimeError, match=STALE):
        x * 2.0
    with pytest.raises(RuntimeError, match=STALE):
        relu(x)
    # Non-recording operations and the data stay usable.
    np.testing.assert_array_equal((x == x).to_numpy(), [True, True])
    np.testing.assert_array_equal(y.to_numpy(), [3, 6])


def test_main_thread_graph_is_invisible_to_a_thread_and_survives_its_clear():
    x = Tensor([1.0, 2.0], requires_grad=True)
    (x * 4.0).backward()

    def other():
        seen = x.grad()
        try:
            x.backward()
            raised = None
        except RuntimeError as e:
            raised = str(e)
        # The thread's own graph works and its clear only touches its own tape.
        w = Tensor([1.0], requires_grad=True)
        (w * 7.0).backward()
        got = w.grad()
        Tensor.clear_graph()
        return seen, raised, got

    seen, raised, got = run_in_thread(other)
    assert seen is None
    assert raised is not None and "another thread" in raised
    np.testing.assert_array_equal(got, [7])
    np.testing.assert_array_equal(x.grad(), [4, 4])


def test_threads_build_and_differentiate_concurrently():
    results = {}
    barrier = threading.Barrier(4)

    def worker(k):
        def body():
            Tensor.clear_graph()
            barrier.wait()
            x = Tensor(np.full(3, float(k), np.float32), requires_grad=True)
            for _ in range(200):
                y = x * float(k + 1) + 1.0
                y.backward()
            results[k] = (x.grad(), y.grad())
            barrier.wait()
            Tensor.clear_graph()

        return body

    threads = [threading.Thread(target=worker(k)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(4):
        np.testing.assert_array_equal(results[k][0], np.full(3, k + 1, np.float32))
        np.testing.assert_array_equal(results[k][1], np.ones(3, np.float32))


def test_graph_of_an_ended_thread_is_stale_in_a_later_thread():
    """A later thread's tape starts at id 0 again, like the ended thread's did: the old ids must
    not name its nodes."""
    x = run_in_thread(lambda: Tensor([1.0, 2.0], requires_grad=True))

    def later():
        w = Tensor([5.0, 6.0], requires_grad=True)  # id 0, as x's was
        (w * 2.0).backward()
        seen = x.grad()
        try:
            x * 3.0
        except RuntimeError as e:
            return seen, str(e), w.grad()
        return seen, None, w.grad()

    seen, message, wgrad = run_in_thread(later)
    assert seen is None
    assert message is not None and "another thread" in message
    np.testing.assert_array_equal(wgrad, [2, 2])


def test_constants_move_freely_between_threads():
    c = Tensor([2.0, 3.0])

    def use():
        x = Tensor([1.0, 1.0], requires_grad=True)
        (x * c).backward()
        return x.grad()

    np.testing.assert_array_equal(run_in_thread(use), [2, 3])


# --- graph memory ----------------------------------------------------------------------------


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


BIG = 96  # MiB; large blocks are mapped on their own, so their release shows in the resident size


def big_values(dtype=np.float32):
    n = BIG * 2**20 // np.dtype(dtype).itemsize
    return np.ones(n, dtype)


@measures_rss
def test_refused_relu_on_bool_keeps_its_node():
    """relu records before it computes: the refused call leaves a node that holds the input."""
    base = rss_mib()
    b = Tensor(big_values(np.bool_), dtype="bool", requires_grad=True)
    with pytest.raises(TypeError, match=r"^Tensor Dtype not supported for this operation: relu$"):
        relu(b)
    del b
    gc.collect()
    held = rss_mib() - base
    Tensor.clear_graph()
    released = rss_mib() - base
    assert held > BIG * 0.8, held
    assert released < BIG * 0.2, released


@measures_rss
@pytest.mark.parametrize("op", [lambda old, big: old * big, lambda old, big: relu(old),
                                lambda old, big: big / old])
def test_refused_stale_operation_pushes_nothing(op):
    old = Tensor(big_values(), requires_grad=True)
    Tensor.clear_graph()
    big = Tensor(big_values())
    base = rss_mib()
    with pytest.raises(RuntimeError, match=STALE):
        op(old, big)
    del old, big
    gc.collect()
    # Neither storage may be held by a node on the tape.
    assert base - rss_mib() > 1.6 * BIG


@measures_rss
def test_nodes_keep_operand_storages_until_clear():
    base = rss_mib()
    x = Tensor(big_values(), requires_grad=True)
    c = Tensor(big_values())
    y = x * c
    del x, c, y
    gc.collect()
    # Dropping the tensors releases nothing: the product node holds both operands' storages.
    assert rss_mib() - base > 1.8 * BIG
    Tensor.clear_graph()
    assert rss_mib() - base < 0.2 * BIG


@measures_rss
@pytest.mark.parametrize("clear", [True, False], ids=["cleared", "not-cleared"])
def test_training_loop_memory(clear):
    """A loop that clears the graph every step stays flat; without clearing the tape keeps every
    step's storages (which shows that the measurement sees them)."""
    rng = np.random.default_rng(0)
    xs = Tensor(rng.standard_normal((256, 64)).astype(np.float32))
    target = Tensor(rng.standard_normal((256, 64)).astype(np.float32))
    w = rng.standard_normal(64).astype(np.float32)
    b = np.zeros(64, np.float32)

    def step(w, b):
        wt = Tensor(w, requires_grad=True)
        bt = Tensor(b, requires_grad=True)
        err = relu(xs * wt + bt) - target
        (err * err / 256.0).backward()
        w2, b2 = w - 0.01 * wt.grad(), b - 0.01 * bt.grad()
        if clear:
            Tensor.clear_graph()
        return w2, b2

    for _ in range(50):
        w, b = step(w, b)
    gc.collect()
    tracemalloc.start()
    try:
        before = rss_mib()
        traced_before = tracemalloc.get_traced_memory()[0]
        for _ in range(400):
            w, b = step(w, b)
        gc.collect()
        grown = rss_mib() - before
        traced = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()
    assert traced < 256 * 1024, traced  # Python objects do not pile up either way
    if clear:
        assert grown < 8, grown
    else:
        # Each step's nodes hold at least the 64 KiB product and rectifier inputs.
        assert grown > 400 * 0.1, grown


# --- deep graphs -----------------------------------------------------------------------------


def test_million_node_chain():
    """Backward, clear and the end-of-thread destruction of a tape with a million nodes must not
    recurse: the thread runs on a small stack, in a child process so that a crash is a failure."""
    out = run_python(
        """
        import threading
        import numpy as np
        from norva_core import Tensor

        N = 500_000  # two nodes per step

        def chain():
            x = Tensor([1.0, -2.0], requires_grad=True)
            y = x
            for _ in range(N):
                y = y * 1.0 + 0.5
            y.backward()
            g = x.grad()
            assert g.tolist() == [1.0, 1.0], g
            assert y.to_numpy().tolist() == [1.0 + 0.5 * N, -2.0 + 0.5 * N]
            # Rebuild and leave the tape full: the thread's end destroys it.
            Tensor.clear_graph()
            y = x = Tensor([1.0], requires_grad=True)
            for _ in range(N):
                y = y + 1.0
            y.backward()
            print("ok", flush=True)

        threading.stack_size(256 * 1024)
        t = threading.Thread(target=chain)
        t.start()
        t.join()
        print("joined", flush=True)
        """
    )
    assert out.split() == ["ok", "joined"]


# --- a pass that fails part-way --------------------------------------------------------------


@pytest.mark.long
@linux_only
def test_failed_pass_leaves_earlier_gradients():
    """A pass that runs out of memory inside a node reports MemoryError and stores nothing."""
    out = run_python(
        """
        import resource
        import numpy as np
        from norva_core import Tensor

        n = 16 * 2**20  # 64 MiB of float32
        x = Tensor(np.full(n, 2.0, np.float32), requires_grad=True)
        c = Tensor(np.full(n, 3.0, np.float32))
        d = Tensor(np.full(n, 5.0, np.float32))
        y1 = x * c
        y1.backward()
        y2 = x * d
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        # Room for the seed and a little more, not for the product node's two gradients.
        resource.setrlimit(resource.RLIMIT_AS, (vm + 96 * 2**20, hard))
        try:
            y2.backward()
            print("no error")
        except MemoryError:
            print("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        g = x.grad()
        print(g[0], g[-1], y1.grad()[0], y2.grad() is None)
        y2.backward()  # with memory back, the same graph differentiates
        print(x.grad()[0])
        """
    )
    assert out.split() == ["MemoryError", "3.0", "3.0", "1.0", "True", "5.0"]
