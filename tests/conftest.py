import importlib.util
import os
import sys

import pytest
from hypothesis import HealthCheck, settings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The test helpers live next to the tests.
sys.path.insert(0, os.path.dirname(__file__))

# The private test-only module is never installed. Development and sanitizer builds put it on
# PYTHONPATH themselves; against the package that `make install` put in .venv, the suite takes the
# one built beside it in the Makefile's build directory (build/venv).
if importlib.util.find_spec("_norva_testing") is None:
    sys.path.append(os.path.join(ROOT, "build", "venv", "testing"))

# No example may fail for taking long: the machine is shared and timing is not what is tested.
#
# "norva", the default, draws the same examples on every run (derandomized, seeded from each test
# and without the example database), so what the suite covers does not change from run to run.
# "norva-random" draws new examples each time, for long fuzzing runs:
#     pytest tests/test_fuzz.py --hypothesis-profile=norva-random
# (a failure prints the example and how to reproduce it; --hypothesis-seed=N repeats a run).
settings.register_profile("norva", deadline=None, suppress_health_check=[HealthCheck.too_slow],
                          derandomize=True, database=None)
settings.register_profile("norva-random", deadline=None, suppress_health_check=[HealthCheck.too_slow],
                          print_blob=True)
settings.load_profile("norva")


# NORVA_REQUIRE_TORCH=1 (set by scripts/torch-test.sh, the suite's run beside PyTorch): PyTorch
# must import, and a test skipped for want of it fails instead, so that no comparison with PyTorch
# is left out silently. Tests reach PyTorch through `pytest.importorskip("torch")` (or a skip
# whose reason names it), so every such test anywhere in tests/ is covered without a list.
REQUIRE_TORCH = os.environ.get("NORVA_REQUIRE_TORCH", "") not in ("", "0")


def pytest_configure(config):
    if REQUIRE_TORCH:
        try:
            import torch  # noqa: F401
        except ImportError as e:
            raise pytest.UsageError(f"NORVA_REQUIRE_TORCH is set but PyTorch does not import: {e}") from e


def skip_reason(report) -> str:
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        return str(longrepr[2])
    return str(longrepr)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if REQUIRE_TORCH and report.skipped and not hasattr(report, "wasxfail"):
        reason = skip_reason(report)
        if "torch" in reason.lower():
            report.outcome = "failed"
            report.longrepr = f"skipped where PyTorch is required (NORVA_REQUIRE_TORCH): {reason}"


def pytest_report_header(config):
    # Which build is under test: a development build directory or an installed wheel.
    import norva_core

    lines = [f"norva_core: {norva_core.__file__}"]
    if REQUIRE_TORCH:
        import torch

        lines.append(f"PyTorch {torch.__version__} (required: a skip for want of it fails)")
    return lines
