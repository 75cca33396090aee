"""The suite's own switches (tests/conftest.py): NORVA_REQUIRE_TORCH turns a test skipped for want
of PyTorch into a failure, so that the run beside PyTorch (scripts/torch-test.sh) cannot pass with
comparisons left out. Checked in child pytest runs against a copy of the conftest, with a module
named `torch` of the test's own making first on the path."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

TESTS = textwrap.dedent("""
    import pytest

    def test_importorskip():
        torch = pytest.importorskip("torch", minversion="99")

    def test_skip_naming_pytorch():
        pytest.skip("PyTorch is not installed")

    @pytest.mark.skipif(True, reason="needs torch")
    def test_skipif_naming_torch():
        pass

    def test_other_skip():
        pytest.skip("the processor has no AVX-512")

    def test_runs():
        pass
""")


def run_suite(tmp_path, torch_source, require):
    suite = tmp_path / "suite"
    fake = tmp_path / "fake"
    suite.mkdir()
    fake.mkdir()
    shutil.copy(os.path.join(HERE, "conftest.py"), suite / "conftest.py")
    (suite / "test_switch.py").write_text(TESTS)
    (fake / "torch.py").write_text(torch_source)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(fake), *filter(None, [env.get("PYTHONPATH")]), *sys.path])
    env.pop("NORVA_REQUIRE_TORCH", None)
    if require is not None:
        env["NORVA_REQUIRE_TORCH"] = require
    proc = subprocess.run([sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", str(suite)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout + proc.stderr


def outcome(output, name):
    # `-v` prints "suite/test_switch.py::NAME OUTCOME [ n%]" as each test ends.
    for line in output.splitlines():
        head, sep, tail = line.partition(f"test_switch.py::{name} ")
        if sep and not head.startswith(("FAILED", "ERROR")):
            return tail.split()[0]
    raise AssertionError(f"no result line for {name} in:\n{output}")


TORCH_TESTS = ["test_importorskip", "test_skip_naming_pytorch", "test_skipif_naming_torch"]


@pytest.mark.parametrize("require", [None, "0"], ids=["unset", "0"])
def test_without_the_switch_torch_tests_skip(tmp_path, require):
    code, out = run_suite(tmp_path, "__version__ = '1.0'\n", require)
    assert code == 0, out
    for name in [*TORCH_TESTS, "test_other_skip"]:
        assert outcome(out, name) == "SKIPPED", out
    assert outcome(out, "test_runs") == "PASSED", out


def test_with_the_switch_a_skip_for_want_of_torch_fails(tmp_path):
    code, out = run_suite(tmp_path, "__version__ = '1.0'\n", "1")
    assert code == 1, out
    for name in TORCH_TESTS:
        assert outcome(out, name) in ("FAILED", "ERROR"), out
    assert "NORVA_REQUIRE_TORCH" in out
    assert outcome(out, "test_other_skip") == "SKIPPED", out
    assert outcome(out, "test_runs") == "PASSED", out


def test_with_the_switch_torch_must_import(tmp_path):
    code, out = run_suite(tmp_path, "raise ImportError('no PyTorch here')\n", "1")
    assert code == pytest.ExitCode.USAGE_ERROR, out
    assert "no PyTorch here" in out
