// The private test-only module _norva_testing: engine internals that the public Python surface
// cannot reach, exposed for the test suite alone. Nothing here is part of the library.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/cpu/array.hpp"
#include "tensor/api/binding.hpp"
#include "util/pyref.hpp"

namespace norva::testing {

// Method tables of the parts of the module, each ending with a null entry.
extern PyMethodDef kConversionMethods[];
extern PyMethodDef kInternalsMethods[];
extern PyMethodDef kReduceLoopMethods[];
extern PyMethodDef kDlpackMethods[];
extern PyMethodDef kThreadMethods[];
extern PyMethodDef kBf16ProductMethods[];
extern PyMethodDef kMathMethods[];
extern PyMethodDef kRandomMethods[];

// The number of worker threads for whole-range runs.
inline unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1u : (n > 4u ? 4u : n);
}

// A text argument as a view of its UTF-8 form (valid while the object lives), or nullopt with
// TypeError set.
std::optional<std::string_view> text_arg(PyObject* o, const char* name);

// A C-contiguous, aligned NumPy array of exactly the given element type, or an empty PyRef with
// an exception set.
PyRef array_arg(PyObject* o, int npy_type, const char* name);

// A sequence of Python integers as a shape (non-negative) or strides (signed); nullopt with an
// exception set.
std::optional<engine::cpu::Shape> shape_arg(PyObject* o);
std::optional<engine::cpu::Strides> strides_arg(PyObject* o);

// Runs work(w) for w = 0 .. n-1 on n threads (the calling one among them) with the interpreter
// lock released; work must not throw or touch Python objects. If a thread cannot be started, the
// work it would have done runs on the calling thread.
template <class F>
void run_workers(unsigned n, const F& work) {
  struct Unlocked {
    PyThreadState* state = PyEval_SaveThread();
    ~Unlocked() { PyEval_RestoreThread(state); }
  } unlocked;
  std::vector<std::jthread> threads;
  unsigned w = 1;
  try {
    threads.reserve(n);
    for (; w < n; ++w) threads.emplace_back([&work, w] { work(w); });
  } catch (...) {
    if (api::handling_foreign_exception()) throw;
    for (; w < n; ++w) work(w);
  }
  work(0);
}

}  // namespace norva::testing
