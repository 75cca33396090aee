"""Exhaustive accuracy of the binary32 functions: every one of the 2^32 encodings against a
binary64 reference (C's math library; exact forms for the powers), run in C++ on every core by the
test module. Every result is within 1 ulp of the reference rounded to binary32 (the correctly
rounded result); square roots, squares, reciprocals and sign operations are correctly rounded.
NaN results exactly where the reference is NaN, zeros with the reference's sign. The same run
compares every instruction-set level with the selected one on a 64th of the encodings (all of
them in the fast loop-level tests for sampled inputs).

Marked slow; deselect with -m "not slow".
"""

import pytest

from elementwise_registry import SWEEP_CASES

nt = pytest.importorskip("_norva_testing")

ALL = 1 << 32
# (function, its numbers as the test module takes them, correctly rounded), from the registry.
CASES = [(e.name, e.loop_param(p), rounded) for e, p, rounded in SWEEP_CASES]


def describe(result):
    return {k: (hex(v) if k in ("worst", "first_beyond", "first_special") and v is not None else v)
            for k, v in result.items()}


@pytest.mark.slow
@pytest.mark.parametrize("fn,p,rounded", CASES, ids=[f"{f}-{p}" for f, p, _ in CASES])
def test_every_binary32_input(fn, p, rounded):
    r = nt.check_unary(fn, p, 0, ALL, 64)
    print(f"\n{fn} {p}: max error {r['max_ulp']:.4f} ulp at {describe(r)['worst']}, "
          f"{r['not_rounded']} results not correctly rounded")
    assert r["special"] == 0, describe(r)
    assert r["beyond_one_ulp"] == 0, describe(r)
    assert r["max_ulp"] < 1.0, describe(r)
    if rounded:
        assert r["not_rounded"] == 0, describe(r)
    assert all(v == 0 for v in r["level_mismatch"].values()), describe(r)


# Short ranges where the functions change behaviour: subnormals, around 1, the overflow and
# underflow thresholds of exp and sigmoid (and where sigmoid turns subnormal), where tanh reaches
# 1, the largest values, NaNs; and those of erf and the activations.
RANGES = [0x00000000, 0x007FFF00, 0x3F7FFF80, 0x3F800000, 0x42B17200, 0x42CFFF00, 0x41100000,
          0x7F7FFF80, 0x7F800000, 0x80000000, 0xBF800000, 0xC2AE0000, 0xC2AEF000, 0xC2CFFF00, 0xFF7FFF80,
          # erf reaching 1 (3.92) and its series' end (1), gelu and silu held at -16 and -200,
          # softplus's default threshold (20)
          0x407AE000, 0x3F7FF800, 0xC1800000, 0xC17FF800, 0xC3480000, 0x41A00000, 0x419FF800]


@pytest.mark.parametrize("fn,p,rounded", CASES, ids=[f"{f}-{p}" for f, p, _ in CASES])
def test_boundary_ranges(fn, p, rounded):
    """The slow test's checks on a few thousand encodings around each boundary, with every level."""
    for start in RANGES:
        r = nt.check_unary(fn, p, start, min(1 << 12, ALL - start), 1)
        assert r["special"] == 0 and r["beyond_one_ulp"] == 0 and r["max_ulp"] < 1.0, (hex(start), describe(r))
        if rounded:
            assert r["not_rounded"] == 0, (hex(start), describe(r))
        assert all(v == 0 for v in r["level_mismatch"].values()), (hex(start), describe(r))
