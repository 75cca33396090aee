# The two set-up commands: `make demo` runs the main job, `make test` the test suite but its long
# tests (a few minutes). Both create the virtual environment with the newest Python on the machine and install the
# package into it with pip; everything they need comes from the package index (the OpenBLAS, CMake
# and Ninja included) but a C++ compiler. The CMake build directory (BUILD_DIR) persists, so later
# runs rebuild incrementally; it also holds the test-only module, which is never installed
# (tests/conftest.py finds it there).

PYTHON ?= $(shell scripts/find-python.sh)
VENV ?= .venv
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip
BUILD_DIR := build/venv
# pip's options for building the package here: in BUILD_DIR, with the test-only module.
BUILD_OPTS := --no-build-isolation -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.NORVA_TESTING=ON
SOURCES := $(shell find src stubs python -type f -not -name "*.pyc") CMakeLists.txt pyproject.toml $(wildcard cmake/*)

.PHONY: demo test test-exhaustive test-torch install clean bench sanitize

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

# The build requirements of pyproject.toml (the build runs without isolation, so that the build
# directory stays valid from one run to the next).
$(VENV)/.build-deps: $(VPY) pyproject.toml
	$(VPY) scripts/build-requires.py >$(VENV)/build-requires.txt
	$(PIP) install -q -r $(VENV)/build-requires.txt
	touch $@

$(VENV)/.installed: $(VENV)/.build-deps $(SOURCES)
	$(PIP) install -q $(BUILD_OPTS) ".[test]"
	ls $(BUILD_DIR)/testing/_norva_testing.*.so >/dev/null
	touch $@

install: $(VENV)/.installed

# The suite but the tests marked `slow` (sweeps over all 2**32 binary32 encodings) and `long`
# (others that take more than a few seconds): what to run after a change.
test: install
	$(VPY) -m pytest -q -p no:cacheprovider -m "not slow and not long" tests

# The tests `make test` leaves out: the exhaustive sweeps and the other long tests.
test-exhaustive: install
	$(VPY) -m pytest -q -p no:cacheprovider -m "slow or long" tests

# The suite but `slow` beside PyTorch, on Python 3.11 (scripts/torch-test.sh): no comparison with
# PyTorch may be skipped.
test-torch:
	scripts/torch-test.sh

# The suite again, against modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: install
	scripts/sanitize-test.sh

# The demo's own dependencies (the `demo` extra) on top of the installed package.
$(VENV)/.demo-deps: $(VENV)/.installed
	$(PIP) install -q $(BUILD_OPTS) ".[demo]"
	touch $@

demo: $(VENV)/.demo-deps
	$(VPY) examples/demo.py

# Side-by-side benchmarks against NumPy and PyTorch (one thread each) in their own Python 3.11
# environment (scripts/bench-env.sh); writes bench/results/. OpenBLAS core-type overrides are
# dropped for this command alone. Options: make bench BENCH_ARGS="--filter matmul --quick".
bench:
	scripts/bench-env.sh >/dev/null
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/bench-venv/bin/python bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
