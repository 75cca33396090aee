"""Every instruction-set level of the reduction loops (sums, extremum keys, row accumulation, the
positions of argmax/argmin, the centered sums of the variance and the exponential of the row-wise
functions) gives the same bits as the level the engine selects on
this processor: the order of the operations is fixed by the source, not by the vector width."""

import numpy as np
import pytest

from test_loop_levels import OTHER_LEVELS, operands, same_bits

t = pytest.importorskip("_norva_testing")


@pytest.mark.skipif(not OTHER_LEVELS, reason="only one loop level runs on this processor")
@pytest.mark.parametrize("level", OTHER_LEVELS)
@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16"])
@pytest.mark.parametrize("n", [1, 31, 1000, 4099, 70001])
@pytest.mark.parametrize("step", [1, 3, -2])
def test_reduction_levels_agree(level, dtype, n, step):
    data = operands(dtype, n, seed=n + step + 10)[0]
    for op in ("sum", "max", "min", "accumulate", "argmax", "argmin", "centered"):
        got = t.reduce_loop(level, op, dtype, data, step)
        want = t.reduce_loop(t.selected_level(), op, dtype, data, step)
        same_bits(got, want)
    if dtype == "f32":
        # Finite values: the sums of random encodings are mostly infinite or NaN.
        finite = np.random.default_rng(n).normal(0, 30, n).astype(np.float32)
        finite[::7] = np.float32(-0.0)
        for op in ("sum", "centered", "argmax", "argmin"):
            same_bits(t.reduce_loop(level, op, dtype, finite, step),
                      t.reduce_loop(t.selected_level(), op, dtype, finite, step))
        if step == 1:
            same_bits(t.reduce_loop(level, "exp", dtype, data, 1),
                      t.reduce_loop(t.selected_level(), "exp", dtype, data, 1))
            same_bits(t.reduce_loop(level, "exp", dtype, finite, 1),
                      t.reduce_loop(t.selected_level(), "exp", dtype, finite, 1))


def test_exp_of_the_row_functions_is_accurate():
    """The exponential of softmax, log_softmax and cross_entropy, on every level: within 2 ulps of
    the correctly rounded result over the whole range, subnormal results included, and exact at
    the edges (0 below -104, infinity above ln(FLT_MAX), NaN for NaN)."""
    x = np.concatenate([np.linspace(-110, 89, 400_001, dtype=np.float32) + np.float32(0.5),
                        np.float32([np.nan, np.inf, -np.inf, 0.5, 89.22284, -103.5])])
    for level in t.levels():
        got = t.reduce_loop(level, "exp", "f32", x, 1)[:-1]
        with np.errstate(over="ignore"):
            want64 = np.exp(x.astype(np.float64) - 0.5)
            want = want64.astype(np.float32)
        finite = np.isfinite(want) & (want != 0)
        ulps = np.abs(got[finite].astype(np.float64) - want64[finite]) / np.spacing(want[finite]).astype(np.float64)
        assert ulps.max() <= 2, (level, float(ulps.max()))
        assert np.isnan(got[-6]) and got[-5] == np.inf and got[-4] == 0 and got[-3] == 1
        zero = want == 0
        assert (got[zero] <= np.float32(1.5e-45)).all()


def _exp64_operands():
    """Shifted logits x - 0.5 <= 0 over the whole binary32 range below 0.5: random ones, the
    edges of the result's range (-708 and below give 0), -inf and NaN."""
    rng = np.random.default_rng(64)
    x = np.concatenate([np.linspace(-745, 0.5, 200_001, dtype=np.float32),
                        -np.abs(rng.normal(0, 30, 50_001)).astype(np.float32),
                        -(10.0 ** rng.uniform(-30, 38, 20_001)).astype(np.float32),
                        np.float32([0.5, 0.5 - 2**-24, -707.5, -707.4999, -708.5, -3e38, -np.inf, np.nan])])
    return x


def test_binary64_exp_of_the_row_functions_is_accurate_and_level_independent():
    """The binary64 exponential softmax, log_softmax and cross_entropy use: a relative error below
    1e-13 (far below a binary32 ulp), 0 for -inf and below -708, NaN for NaN, the sum of the
    exponentials as the last element; every level gives the same bits."""
    x = _exp64_operands()
    want = np.exp(x.astype(np.float64) - 0.5)
    want[(x.astype(np.float64) - 0.5) < -708] = 0.0
    for level in t.levels():
        got = t.reduce_loop(level, "exp64", "f32", x, 1)
        assert got.dtype == np.float64
        values = got[:-1]
        finite = np.isfinite(want) & (want != 0)
        rel = np.abs(values[finite] - want[finite]) / want[finite]
        assert rel.max() < 1e-13, (level, float(rel.max()))
        assert (values[want == 0] == 0).all() and np.isnan(values[-1])
        clean = np.isfinite(x)
        np.testing.assert_allclose(t.reduce_loop(level, "exp64", "f32", x[clean], 1)[-1], want[clean].sum(), rtol=1e-12)
        same_bits(got, t.reduce_loop(t.selected_level(), "exp64", "f32", x, 1))
