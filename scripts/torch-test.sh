#!/usr/bin/env bash
# The suite beside PyTorch: the tests that compare with PyTorch skip where it is not installed
# (the project's .venv has none: PyTorch's wheel here is for Python 3.11 only), so this runs the
# suite in the Python 3.11 environment of the benchmarks (scripts/bench-env.sh: PyTorch 2.13.0 and
# norva, built with its test-only module in build/bench-<wheel tag>), with pytest, hypothesis
# and mypy added, and NORVA_REQUIRE_TORCH=1: PyTorch must import and any test skipped for want of
# it fails (tests/conftest.py). Every test under tests/ runs, so a new comparison with PyTorch is
# picked up without a list, and the suite also runs on the oldest Python norva supports. Tests
# marked `slow` (the 2**32 sweeps, which use no PyTorch) are left out.
#
#   scripts/torch-test.sh                          # the suite without `slow`
#   scripts/torch-test.sh tests/test_unary.py -x   # arguments go to pytest instead of `tests`
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
vpy=$(scripts/bench-env.sh | tail -n 1)
venv=$(dirname "$(dirname "$vpy")")

# norva's own dependencies and the `test` extra of pyproject.toml, again when pyproject.toml
# changes (the environment's norva is installed without its dependencies).
if [ ! -f "$venv/.test-deps" ] || [ pyproject.toml -nt "$venv/.test-deps" ]; then
  "$vpy" -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb"))["project"]; print("\n".join(p["dependencies"] + p["optional-dependencies"]["test"]))' \
    >"$venv/test-requires.txt"
  "$vpy" -m pip install -q -r "$venv/test-requires.txt" >&2
  touch "$venv/.test-deps"
fi

# The test-only module of the environment's build (its file name carries this Python's ABI).
suffix=$("$vpy" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
testing=$(ls -d build/bench-*/testing/_norva_testing"$suffix" 2>/dev/null | head -n 1)
[ -n "$testing" ] || { echo "torch-test: no _norva_testing$suffix under build/bench-*/testing" >&2; exit 1; }
export PYTHONPATH=$PWD/$(dirname "$testing")
export NORVA_REQUIRE_TORCH=1
"$vpy" -c 'import _norva_testing, norva_core, torch' || { echo "torch-test: the environment is incomplete" >&2; exit 1; }

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(tests)
echo "torch-test: environment ready in $(($(date +%s) - start)) s"
status=0
"$vpy" -m pytest -q -p no:cacheprovider -m "not slow" "${args[@]}" || status=$?
echo "torch-test: $(($(date +%s) - start)) s in all"
exit "$status"
