"""The BLAS behind the binary32 matrix product: products from many threads at once match a serial
run bit for bit (no lock serialises them), every product runs on the calling thread whatever the
environment says, and the library's own thread pool stays idle."""

import numpy as np
import pytest

from helpers import run_in_threads, run_python
from norva_core import Tensor

nt = pytest.importorskip("_norva_testing")

THREADS = 8
ROUNDS = 1000


def make_problems(seed, count=40):
    """(a, b, transpose_a, transpose_b): mostly products of 64 to 256 on a side, long enough for
    threads to be inside the GEMM together, and every fourth a small one (1 to 32) for the
    small-matrix kernel. A transposed operand is stored the other way round and read through its
    strides."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        lo, hi = (1, 33) if i % 4 == 3 else (64, 257)
        m, k, n = (int(x) for x in rng.integers(lo, hi, 3))
        ta, tb = (bool(x) for x in rng.integers(0, 2, 2))
        a = rng.standard_normal((k, m) if ta else (m, k)).astype(np.float32)
        b = rng.standard_normal((n, k) if tb else (k, n)).astype(np.float32)
        out.append((a, b, ta, tb))
    return out


def operands(problem):
    a, b, ta, tb = problem
    x, y = Tensor(a), Tensor(b)
    return (x.transpose(0, 1) if ta else x), (y.transpose(0, 1) if tb else y)


def reference(problem):
    a, b, ta, tb = problem
    return (a.T if ta else a).astype(np.float64) @ (b.T if tb else b).astype(np.float64)


@pytest.fixture(scope="module")
def pool():
    """The problems and their products computed one after the other on this thread."""
    problems = make_problems(5)
    serial = []
    for p in problems:
        x, y = operands(p)
        serial.append((x @ y).to_numpy())
    # The serial run itself is right (to binary32 accuracy), so a match below means something.
    for p, got in zip(problems, serial):
        k = p[0].shape[0] if p[2] else p[0].shape[1]
        np.testing.assert_allclose(got, reference(p), rtol=1e-4, atol=1e-5 * k)
    return problems, serial


def test_products_on_threads_at_once_match_a_serial_run(pool):
    """8 threads × 1,000 products through the engine with the interpreter lock released, so that
    the threads really are inside the BLAS together, as in an interpreter without a global lock."""
    problems, serial = pool
    plain = [(p[:2], s) for p, s in zip(problems, serial) if not (p[2] or p[3])]
    assert len(plain) >= 5
    schedule = np.random.default_rng(9).integers(0, len(plain), (THREADS, ROUNDS))
    tally = nt.matmul_concurrently([p for p, _ in plain], [s for _, s in plain], schedule)
    assert tally == [(ROUNDS, 0)] * THREADS


def test_products_from_python_threads_match_a_serial_run(pool):
    """The same through the Python surface, transposed operands included (at the same time on a
    free-threaded interpreter, interleaved otherwise)."""
    problems, serial = pool

    def worker(t):
        order = np.random.default_rng(100 + t).integers(0, len(problems), ROUNDS)
        differing = []
        for i in order:
            x, y = operands(problems[i])
            got = (x @ y).to_numpy()
            if got.shape != serial[i].shape or got.tobytes() != serial[i].tobytes():
                differing.append(int(i))
        return len(order), differing

    assert run_in_threads(worker, THREADS) == [(ROUNDS, [])] * THREADS


# Measures, in a fresh interpreter, the CPU time of every thread of the process: the library's
# thread pool may start when the module is loaded, but once its threads have gone to sleep a run of
# large products must add CPU time to the calling thread alone.
THREAD_PROBE = """
import os, threading, time
import numpy as np
import norva_core
from norva_core import Tensor

def threads():
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        out[int(tid)] = (fields[0], int(fields[11]) + int(fields[12]))  # state, utime + stime
    return out

me = threading.get_native_id()

def settled():
    # Every other thread asleep, and no CPU time gained over a short while.
    for _ in range(300):
        before = threads()
        time.sleep(0.1)
        after = threads()
        others = [t for t in after if t != me]
        if all(after[t][0] == "S" and before.get(t, (None, -1))[1] == after[t][1] for t in others):
            return after
    raise AssertionError(f"the other threads do not settle: {after}")

rng = np.random.default_rng(0)
a = Tensor(rng.standard_normal((512, 512)).astype(np.float32))
b = Tensor(rng.standard_normal((512, 512)).astype(np.float32))
(a @ b).to_numpy()  # the first product sets the library up
start = settled()
for _ in range(40):
    (a @ b).to_numpy()
end = threads()
gained = {t: end[t][1] - start.get(t, ("", 0))[1] for t in end}
print(len(end), gained[me], sum(v for t, v in gained.items() if t != me))
"""


@pytest.mark.parametrize(
    "env",
    [
        {"OPENBLAS_NUM_THREADS": None, "OMP_NUM_THREADS": None, "GOTO_NUM_THREADS": None},
        {"OPENBLAS_NUM_THREADS": "4"},
        {"OMP_NUM_THREADS": "3", "OPENBLAS_NUM_THREADS": None},
    ],
    ids=["no-setting", "openblas-4", "omp-3"],
)
def test_products_run_on_the_calling_thread(env):
    threads, calling, others = (int(v) for v in run_python(THREAD_PROBE, env=env).split())
    assert threads >= 1
    assert calling > 0  # 40 products of 512 × 512 × 512 take a few tenths of a second of CPU
    assert others == 0
