import importlib.util
import os
import sys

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
settings.register_profile("norva", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("norva")


def pytest_report_header(config):
    # Which build is under test: a development build directory or an installed wheel.
    import norva_core

    return f"norva_core: {norva_core.__file__}"
