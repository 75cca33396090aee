#!/usr/bin/env bash
# Runs the test suite against extension modules built with AddressSanitizer (LeakSanitizer
# included) and UndefinedBehaviorSanitizer, and fails on any finding: a memory error, undefined
# behaviour, or a leak of memory that the modules allocated. Tests marked `slow` are left out.
#
#   scripts/sanitize-test.sh                     # the whole suite
#   scripts/sanitize-test.sh tests/test_fuzz.py  # arguments go to pytest instead of `tests`
#
# Needs the project's virtual environment (.venv, made by `make test` or `make install`) for
# Python, CMake and Ninja. The instrumented modules are built in build/sanitize; the
# sanitizers' reports are written to build/sanitize/reports and summarised at the end.
#
# The interpreter itself is not instrumented, so the AddressSanitizer runtime is preloaded
# (it must come before every other library), with the C++ runtime. PYTHONMALLOC=malloc gives every Python object its
# own heap block, so overruns of objects and leaked objects are seen too. CPython and NumPy
# leave memory behind at exit on purpose; only leaks whose allocation stack passes through the
# modules count (scripts/sanitizer-report.py), which is what a suppressions file keyed on the
# interpreter could not express: every stack into the modules also passes through it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build/sanitize
py=.venv/bin/python
[ -x "$py" ] || { echo "sanitize-test: .venv is missing; run 'make install' first" >&2; exit 2; }

start=$(date +%s)
mkdir -p build
if [ ! -f "$dir/build.ninja" ]; then
  .venv/bin/cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$root/$py" -DCMAKE_BUILD_TYPE=Release \
    -DNORVA_SANITIZE=ON -DNORVA_TESTING=ON >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; exit 1; }
fi
.venv/bin/ninja -C "$dir" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log" >&2; exit 1; }
built=$(date +%s)
echo "sanitize-test: instrumented build ready in $((built - start)) s"

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
asan=$("$cxx" -print-file-name=libasan.so)
[ -f "$asan" ] || { echo "sanitize-test: $cxx has no libasan.so" >&2; exit 1; }
# The C++ runtime is preloaded with it: the sanitizer resolves the real __cxa_throw when it
# starts, and the interpreter alone would not have loaded libstdc++ by then (every C++ exception,
# std::bad_alloc included, would then stop the process).
cxxrt=$(readlink -f "$("$cxx" -print-file-name=libstdc++.so)")
[ -f "$cxxrt" ] || { echo "sanitize-test: $cxx has no libstdc++.so" >&2; exit 1; }

reports=$root/$dir/reports
status_file=$reports/pytest-status

# exitcode=0: a leak report alone does not change a process's exit status (child interpreters
# that tests start must still exit 0); every memory error aborts the process instead.
# allocator_may_return_null: an impossible allocation fails like it does without the sanitizer
# (std::bad_alloc, MemoryError) instead of ending the run.
export ASAN_OPTIONS="detect_leaks=1:exitcode=0:abort_on_error=1:allocator_may_return_null=1:\
malloc_context_size=40:detect_stack_use_after_return=1:check_initialization_order=1:\
strict_init_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="report_objects=0:use_unaligned=0"
# UndefinedBehaviorSanitizer writes to standard error whatever log_path says when AddressSanitizer
# is loaded, so pytest captures Python's streams only (--capture=sys) and standard error is
# copied to the reports as well.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
# testing/ first: a test module left at the top of an older build directory must not shadow it.
export PYTHONPATH=$root/$dir/testing:$root/$dir:$root/python  # python/: the norva package
export PYTHONFAULTHANDLER=1

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(tests)

# The test process: its status comes from pytest itself, since a process that dies of a report
# never writes it.
runner='
import sys

import pytest

status = pytest.main(sys.argv[2:])
with open(sys.argv[1], "w") as f:
    f.write(str(int(status)))
sys.exit(status)
'

# One run of the suite and the report; returns 0 (clean), 1 (failure) or 3 (LeakSanitizer's
# stop-the-world tracer crashed at some process's exit: a known intermittent fault of the
# sanitizer itself, which leaves that process's leak check undone).
run_suite() {
  rm -rf "$reports"
  mkdir -p "$reports"
  local run status findings=0 tests_start
  tests_start=$(date +%s)
  set +e
  LD_PRELOAD="$asan $cxxrt" "$py" -c "$runner" "$status_file" -q -p no:cacheprovider --capture=sys \
    -m "not slow" "${args[@]}" 2> >(tee "$reports/stderr.log" >&2)
  run=$?
  set -e
  "$py" scripts/sanitizer-report.py "$reports" "$root" || findings=$?
  echo "sanitize-test: tests and report in $(($(date +%s) - tests_start)) s"
  if [ "$findings" != 1 ] && grep -qs "LeakSanitizer has encountered a fatal error" "$reports"/asan.*; then
    echo "sanitize-test: LeakSanitizer's tracer crashed at a process's exit" >&2
    return 3
  fi
  if [ ! -f "$status_file" ]; then
    echo "sanitize-test: the test process died (status $run) before pytest finished" >&2
    return 1
  fi
  status=$(cat "$status_file")
  if [ "$status" != 0 ]; then
    echo "sanitize-test: pytest failed with status $status" >&2
    return 1
  fi
  return "$findings"
}

result=0
run_suite || result=$?
if [ "$result" = 3 ]; then
  echo "sanitize-test: running the suite once more" >&2
  result=0
  run_suite || result=$?
fi
echo "sanitize-test: $(($(date +%s) - start)) s in all"
exit "$result"
