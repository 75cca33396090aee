// Test access to the engine from several threads at once, without the interpreter lock: what an
// interpreter without a global lock does when threads multiply at the same time.
#include <cstring>
#include <new>
#include <vector>

#include "engine/cpu/array.hpp"
#include "engine/cpu/numeric/ops/matmul.hpp"
#include "tensor/api/binding.hpp"
#include "testing/testing.hpp"
#include "util/numpy.hpp"

namespace norva::testing {
namespace {

namespace cpu = engine::cpu;
using api::bind_args;
using api::guard;

// A 2-D float32 array argument (C-contiguous), kept alive by `ref`.
struct Matrix {
  PyRef ref;
  cpu::ArrayView<float> view;
};

bool matrix_arg(PyObject* o, const char* name, Matrix& out) {
  out.ref = array_arg(o, NPY_FLOAT32, name);
  if (!out.ref) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(out.ref.get());
  if (PyArray_NDIM(arr) != 2) {
    PyErr_Format(PyExc_ValueError, "'%s' must have two axes", name);
    return false;
  }
  cpu::Shape shape{static_cast<std::size_t>(PyArray_DIM(arr, 0)),
                   static_cast<std::size_t>(PyArray_DIM(arr, 1))};
  cpu::Strides strides = cpu::row_major_strides(shape);
  out.view = cpu::ArrayView<float>{static_cast<const float*>(PyArray_DATA(arr)), std::move(shape),
                                   std::move(strides)};
  return true;
}

// matmul_concurrently(problems, expected, schedule): problems is a sequence of (a, b) float32
// matrix pairs, expected the product of each pair computed beforehand, schedule an int64 array of
// shape [threads, rounds] of problem indices. Thread t computes the products schedule[t, 0],
// schedule[t, 1], ... with the engine's binary32 matmul, all threads at once with the interpreter
// lock released, and compares each result with the expected one bit for bit. Returns, per thread,
// (products computed, products whose result differed or could not be computed).
PyObject* matmul_concurrently(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args("matmul_concurrently", args, nargs, kwnames,
                   {"problems", "expected", "schedule"}, a))
      return nullptr;
    PyRef problems = PyRef::steal(PySequence_Fast(a[0], "'problems' must be a sequence"));
    PyRef expected = PyRef::steal(PySequence_Fast(a[1], "'expected' must be a sequence"));
    if (!problems || !expected) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(problems.get());
    if (PySequence_Fast_GET_SIZE(expected.get()) != count) {
      PyErr_SetString(PyExc_ValueError, "one expected result per problem");
      return nullptr;
    }
    std::vector<Matrix> lhs(static_cast<std::size_t>(count)), rhs(lhs.size()), want(lhs.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* pair = PySequence_Fast_GET_ITEM(problems.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "every problem must be an (a, b) tuple");
        return nullptr;
      }
      const auto k = static_cast<std::size_t>(i);
      if (!matrix_arg(PyTuple_GET_ITEM(pair, 0), "a", lhs[k]) ||
          !matrix_arg(PyTuple_GET_ITEM(pair, 1), "b", rhs[k]) ||
          !matrix_arg(PySequence_Fast_GET_ITEM(expected.get(), i), "expected", want[k]))
        return nullptr;
    }
    PyRef sched = array_arg(a[2], NPY_INT64, "schedule");
    if (!sched) return nullptr;
    auto* sarr = reinterpret_cast<PyArrayObject*>(sched.get());
    if (PyArray_NDIM(sarr) != 2 || PyArray_DIM(sarr, 0) < 1) {
      PyErr_SetString(PyExc_ValueError, "'schedule' must have shape [threads, rounds]");
      return nullptr;
    }
    const auto threads = static_cast<unsigned>(PyArray_DIM(sarr, 0));
    const auto rounds = static_cast<std::size_t>(PyArray_DIM(sarr, 1));
    const auto* order = static_cast<const std::int64_t*>(PyArray_DATA(sarr));
    for (std::size_t i = 0; i < threads * rounds; ++i)
      if (order[i] < 0 || order[i] >= count) {
        PyErr_SetString(PyExc_IndexError, "'schedule' names a problem that does not exist");
        return nullptr;
      }

    struct Tally {
      std::size_t computed = 0, differing = 0;
    };
    std::vector<Tally> tally(threads);
    run_workers(threads, [&](unsigned t) {
      Tally& mine = tally[t];
      for (std::size_t r = 0; r < rounds; ++r) {
        const auto p = static_cast<std::size_t>(order[t * rounds + r]);
        const cpu::ArrayView<float>& w = want[p].view;
        bool same = false;
        try {
          auto got = engine::cpu::numeric::ops::internal_linalg_matmul(lhs[p].view, rhs[p].view);
          const std::size_t n = cpu::numel(w.shape);
          same = got && got->shape() == w.shape &&
                 (n == 0 || std::memcmp(got->data(), w.data, n * sizeof(float)) == 0);
        } catch (const std::bad_alloc&) {
          same = false;
        }
        ++mine.computed;
        if (!same) ++mine.differing;
      }
    });

    PyRef out = PyRef::steal(PyList_New(threads));
    if (!out) return nullptr;
    for (unsigned t = 0; t < threads; ++t) {
      PyObject* item = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(tally[t].computed),
                                     static_cast<Py_ssize_t>(tally[t].differing));
      if (!item) return nullptr;
      PyList_SET_ITEM(out.get(), t, item);
    }
    return out.release();
  });
}

}  // namespace

PyMethodDef kThreadMethods[] = {
    {"matmul_concurrently",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matmul_concurrently)),
     METH_FASTCALL | METH_KEYWORDS,
     "matmul_concurrently(problems, expected, schedule): binary32 products on several threads at "
     "once, each compared bit for bit with its expected result; per thread (computed, "
     "differing)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::testing
