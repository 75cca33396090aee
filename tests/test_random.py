"""The library's generator: the Philox4x32-10 words and their layout, the same numbers at every loop
level, the accuracy of the normal transform, the distributions, seeding, threads and errors."""

import math
import threading

import ml_dtypes
import numpy as np
import pytest

import norva_core as nc
from norva_core import random

t = pytest.importorskip("_norva_testing")
LEVELS = t.levels()
SELECTED = t.selected_level()


def philox(key, counter):
    """Philox4x32-10 of one 128-bit counter (four words), written from its definition."""
    k0, k1 = key & 0xFFFFFFFF, key >> 32
    c = list(counter)
    for _ in range(10):
        p0, p1 = 0xD2511F53 * c[0], 0xCD9E8D57 * c[2]
        c = [(p1 >> 32) ^ c[1] ^ k0, p1 & 0xFFFFFFFF, (p0 >> 32) ^ c[3] ^ k1, p0 & 0xFFFFFFFF]
        k0, k1 = (k0 + 0x9E3779B9) & 0xFFFFFFFF, (k1 + 0xBB67AE85) & 0xFFFFFFFF
    return c


def reference_words(key, block, n):
    """Element 64 g + 16 k + j is word k of block block + 16 g + j."""
    groups = -(-n // 64)
    out = np.empty((groups, 4, 16), np.uint32)
    for g in range(groups):
        for j in range(16):
            b = (block + 16 * g + j) % 2**64
            out[g, :, j] = philox(key, (b & 0xFFFFFFFF, b >> 32, 0, 0))
    return out.reshape(-1)[:n]


def test_philox_known_answer():
    # The published test vector of Philox4x32-10 for counter 0 and key 0.
    assert [hex(w) for w in philox(0, (0, 0, 0, 0))] == [
        "0x6627e8d5", "0xe169c58d", "0xbc57ac4c", "0x9b00dbd8"]
    assert [int(w) for w in t.random_loop(SELECTED, "bits", 0, 0, 64)[::16]] == philox(0, (0,) * 4)


@pytest.mark.parametrize("key, block, n", [
    (0, 0, 1), (1, 0, 100), (0xFFFFFFFFFFFFFFFF, 2**32 - 16, 130), (0x123456789ABCDEF, 2**64 - 32, 64),
])
def test_words_follow_the_layout(key, block, n):
    np.testing.assert_array_equal(t.random_loop(SELECTED, "bits", key, block, n),
                                  reference_words(key, block, n))


@pytest.mark.skipif(len(LEVELS) < 2, reason="only one loop level runs on this processor")
@pytest.mark.parametrize("level", [lv for lv in LEVELS if lv != SELECTED])
@pytest.mark.parametrize("n", [1, 63, 64, 1000, 65536 + 5])
def test_levels_agree_bit_for_bit(level, n):
    for kind, a, b in [("bits", 0.0, 1.0), ("normal", 0.5, 2.0), ("uniform", -3.0, 6.0),
                       ("mask", 0.0, float(2**31 + 12345))]:
        got = t.random_loop(level, kind, 99, 16 * 7, n, a, b)
        want = t.random_loop(SELECTED, kind, 99, 16 * 7, n, a, b)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got.view(np.uint32) if got.dtype == np.float32 else got,
                                      want.view(np.uint32) if want.dtype == np.float32 else want)


def test_normal_transform_accuracy_and_uniform_grid():
    n = 1 << 18
    w = t.random_loop(SELECTED, "bits", 7, 0, n).astype(np.int64).reshape(-1, 4, 16)
    z = t.random_loop(SELECTED, "normal", 7, 0, n).astype(np.float64).reshape(-1, 4, 16)
    # Box-Muller in binary64: words 0 and 1 give (r cos, r sin), words 2 and 3 the next pair.
    u = ((w[:, 0::2] >> 8) + 1) * 2.0**-24
    angle = 2 * np.pi * (w[:, 1::2] >> 8) * 2.0**-24
    r = np.sqrt(-2 * np.log(u))
    ref = np.stack([r[:, 0] * np.cos(angle[:, 0]), r[:, 0] * np.sin(angle[:, 0]),
                    r[:, 1] * np.cos(angle[:, 1]), r[:, 1] * np.sin(angle[:, 1])], axis=1)
    radius = np.repeat(r, 2, axis=1).astype(np.float32)
    # Within 3 units in the last place of the radius (the documented bound).
    assert np.all(np.abs(z - ref) <= 3 * np.spacing(radius).astype(np.float64))
    uni = t.random_loop(SELECTED, "uniform", 7, 0, n, 0.0, 1.0).astype(np.float64)
    np.testing.assert_array_equal(uni, (w.reshape(-1) >> 8) * 2.0**-24)


def values(x):
    return np.asarray(x).view(np.uint32 if x.dtype == "f32" else np.uint16)


@pytest.mark.parametrize("draw", [random.normal, random.uniform])
def test_same_seed_same_numbers(draw):
    random.seed(1234)
    a, b = draw((3, 50)), draw((3, 50))
    random.seed(1234)
    np.testing.assert_array_equal(values(draw([3, 50])), values(a))
    np.testing.assert_array_equal(values(draw((150,))), values(b).reshape(-1))
    assert not np.array_equal(values(a), values(b))
    random.seed(1235)
    assert not np.array_equal(values(draw((3, 50))), values(a))


@pytest.mark.parametrize("dtype, np_dtype", [("f16", np.float16), ("bf16", ml_dtypes.bfloat16)])
@pytest.mark.parametrize("draw, args", [(random.normal, (0.5, 3.0)), (random.uniform, (-2.0, 5.0))])
def test_16_bit_results_are_binary32_rounded_once(dtype, np_dtype, draw, args):
    random.seed(5)
    wide = np.asarray(draw((4, 1000), *args))
    random.seed(5)
    narrow = draw((4, 1000), *args, dtype=dtype)
    assert narrow.dtype == dtype and not narrow.requires_grad
    np.testing.assert_array_equal(np.asarray(narrow).view(np.uint16),
                                  wide.astype(np_dtype).view(np.uint16))


def normal_cdf(x):
    return 0.5 * (1.0 + np.array([math.erf(v / math.sqrt(2.0)) for v in x]))


@pytest.mark.parametrize("mean, std", [(0.0, 1.0), (-3.0, 0.25)])
def test_normal_distribution(mean, std):
    random.seed(2024)
    n = 100_000
    x = np.asarray(random.normal((n,), mean, std)).astype(np.float64)
    z = (x - mean) / std
    assert abs(z.mean()) < 5 / math.sqrt(n)
    assert abs(z.var() - 1) < 5 * math.sqrt(2 / n)
    # Kolmogorov-Smirnov distance against the normal distribution (1.95/sqrt(n): p = 0.001).
    s = np.sort(z)
    cdf = normal_cdf(s)
    k = np.arange(1, n + 1) / n
    assert max(np.max(k - cdf), np.max(cdf - (k - 1 / n))) < 1.95 / math.sqrt(n)
    # The tails: a standard normal exceeds 3 with probability 0.00135.
    assert abs(np.mean(np.abs(z) > 3) - 0.0027) < 0.001


def test_uniform_distribution():
    random.seed(77)
    n = 200_000
    x = np.asarray(random.uniform((n,), -2.0, 6.0)).astype(np.float64)
    assert x.min() >= -2.0 and x.max() < 6.0
    u = np.sort((x + 2.0) / 8.0)
    k = np.arange(1, n + 1) / n
    assert max(np.max(k - u), np.max(u - (k - 1 / n))) < 1.95 / math.sqrt(n)


def test_results_are_leaves():
    x = random.normal((2, 3), requires_grad=True)
    assert x.requires_grad and x.shape == [2, 3] and x.dtype == "f32"
    (x * x).sum().backward()
    np.testing.assert_array_equal(np.asarray(x.grad()), 2 * np.asarray(x))
    assert not random.uniform(()).requires_grad
    assert random.uniform((0, 4)).shape == [0, 4]
    assert random.normal([]).shape == []


def test_threads_draw_disjoint_parts_of_the_stream():
    random.seed(9)
    sequential = [np.asarray(random.normal((1000,))) for _ in range(40)]
    random.seed(9)
    drawn = []
    lock = threading.Lock()

    def work():
        for _ in range(10):
            x = np.asarray(random.normal((1000,)))
            with lock:
                drawn.append(x)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    key = lambda a: a.tobytes()  # noqa: E731
    assert sorted(map(key, drawn)) == sorted(map(key, sequential))


@pytest.mark.parametrize("call, exc, text", [
    (lambda: random.normal((2,), std=-1.0), ValueError, "std"),
    (lambda: random.normal((2,), std=float("nan")), ValueError, "std"),
    (lambda: random.uniform((2,), 1.0, 0.0), ValueError, "low"),
    (lambda: random.uniform((2,), -3e38, 3e38), ValueError, "finite"),
    (lambda: random.normal((2,), dtype="bool"), TypeError, "normal"),
    (lambda: random.uniform((2,), dtype="int8"), ValueError, "int8"),
    (lambda: random.normal((-1, 2)), OverflowError, "negative"),
    (lambda: random.normal("ab"), TypeError, "Sequence"),
    (lambda: random.normal((2,), 0.0, 1.0, None, True), TypeError, "positional"),
    (lambda: random.seed(-1), ValueError, "seed"),
    (lambda: random.seed(2**64), ValueError, "seed"),
    (lambda: random.seed(1.5), TypeError, "integer"),
])
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_seed_takes_the_whole_64_bit_range():
    random.seed(2**64 - 1)
    a = np.asarray(random.normal((5,)))
    random.seed(np.uint64(2**64 - 1))
    np.testing.assert_array_equal(np.asarray(random.normal((5,))), a)


def test_the_package_offers_the_generator():
    norva = pytest.importorskip("norva")
    assert norva.random.seed is random.seed and norva.random.normal is random.normal
    assert norva.random.uniform is random.uniform and norva.Tensor is nc.Tensor
    assert norva.random.__all__ == ["seed", "normal", "uniform"]
    for name in random.__all__:
        fn = getattr(random, name)
        assert fn.__self__ is random and fn.__module__ == random.__name__ == "random"
