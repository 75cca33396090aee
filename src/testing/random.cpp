// The generator's loops at a chosen loop level: random_loop and dropout_loop.
#include "engine/cpu/loops/loops.hpp"
#include "testing/testing.hpp"
#include "util/numpy.hpp"

namespace norva::testing {

namespace {

using api::bind_args;
using api::guard;
namespace loops = engine::cpu::loops;

// Finds the loop table whose isa string equals the level name, searching only the tables that
// available_tables reports for this processor; a non-str level or a name with no match leaves a
// Python exception set and returns null.
const loops::LoopTable* table_arg(PyObject* o) {
  auto s = text_arg(o, "level");
  if (!s) return nullptr;
  // Room for at most 8 tables: available_tables is given that capacity and returns how many
  // entries it filled.
  const loops::LoopTable* t[8];
  for (int i = 0, n = loops::available_tables(t, 8); i < n; ++i)
    if (*s == t[i]->isa) return t[i];
  PyErr_Format(PyExc_ValueError, "level %R is not available on this processor", o);
  return nullptr;
}

std::optional<std::uint64_t> u64_of(PyObject* o) {
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // A return of all ones means failure only if an exception is also set, since 2^64 - 1 is itself
  // a valid key or block.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return v;
}

// random_loop(level, kind, key, block, n, a=0.0, b=1.0): n elements of the generator's stream of
// `key` from block `block` as one loop level computes them. kind "bits" (uint32 words in element
// order), "normal" (a = mean, b = std), "uniform" (a = low, b = high - low) or "mask" (uint8, b =
// the threshold).
PyObject* random_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[7];
    // The trailing 5 makes the first five parameters required, so a[5] and a[6] may stay null and
    // then default to 0.0 and 1.0.
    if (!bind_args("random_loop", args, nargs, kwnames,
                   {"level", "kind", "key", "block", "n", "a", "b"}, a, 5))
      return nullptr;
    const loops::LoopTable* t = table_arg(a[0]);
    if (!t) return nullptr;
    auto kind = text_arg(a[1], "kind");
    if (!kind) return nullptr;
    auto key = u64_of(a[2]);
    if (!key) return nullptr;
    auto block = u64_of(a[3]);
    if (!block) return nullptr;
    Py_ssize_t n = PyLong_AsSsize_t(a[4]);
    // A conversion error also comes back as -1, so the check fails in both cases; the ValueError
    // is set only when no error is already pending.
    if (n < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "n must be non-negative");
      return nullptr;
    }
    double x = a[5] ? PyFloat_AsDouble(a[5]) : 0.0;
    double y = a[6] ? PyFloat_AsDouble(a[6]) : 1.0;
    // One check serves both conversions, because PyFloat_AsDouble signals failure by setting an
    // exception.
    if (PyErr_Occurred()) return nullptr;
    npy_intp dims[1] = {n};
    // Every kind other than mask and bits gets a float32 array, so an unknown kind is only
    // rejected after allocation; the PyRef then frees the array.
    const bool mask = *kind == "mask", bits = *kind == "bits";
    PyRef out = PyRef::steal(PyArray_SimpleNew(1, dims,
                                               mask   ? NPY_UINT8
                                               : bits ? NPY_UINT32
                                                      : NPY_FLOAT32));
    if (!out) return nullptr;
    void* p = PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()));
    const auto count = static_cast<std::size_t>(n);
    if (bits) {
      t->random_bits(*key, *block, static_cast<std::uint32_t*>(p), count);
    } else if (mask) {
      // Only b is used for a mask, truncated to uint32 as the threshold; for example b =
      // 2147483648.0 gives a threshold of 2^31.
      t->random_mask(*key, *block, static_cast<std::uint8_t*>(p), count,
                     static_cast<std::uint32_t>(y));
    } else if (*kind == "normal" || *kind == "uniform") {
      (*kind == "normal" ? t->random_normal : t->random_uniform)(
          *key, *block, static_cast<float*>(p), count, static_cast<float>(x),
          static_cast<float>(y));
    } else {
      PyErr_Format(PyExc_ValueError, "unknown kind %R", a[1]);
      return nullptr;
    }
    return out.release();
  });
}

// dropout_loop(level, dtype, x, x_step, mask, scale): the dropout loop of a level over raw
// encodings x (float32, or uint16 for f16/bf16) read with step x_step, and a uint8 mask.
PyObject* dropout_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_args("dropout_loop", args, nargs, kwnames,
                   {"level", "dtype", "x", "x_step", "mask", "scale"}, a))
      return nullptr;
    const loops::LoopTable* t = table_arg(a[0]);
    if (!t) return nullptr;
    auto dtype = text_arg(a[1], "dtype");
    if (!dtype) return nullptr;
    // Any dtype string that is neither "f32" nor "f16" selects bf16.
    const int type = *dtype == "f32" ? loops::kF32 : *dtype == "f16" ? loops::kF16 : loops::kBF16;
    // Half-width formats are passed as raw uint16 encodings.
    const int npy = type == loops::kF32 ? NPY_FLOAT32 : NPY_UINT16;
    PyRef x = array_arg(a[2], npy, "x");
    if (!x) return nullptr;
    long step = PyLong_AsLong(a[3]);
    if (step == -1 && PyErr_Occurred()) return nullptr;
    PyRef m = array_arg(a[4], NPY_UINT8, "mask");
    if (!m) return nullptr;
    double scale = PyFloat_AsDouble(a[5]);
    if (scale == -1.0 && PyErr_Occurred()) return nullptr;
    auto* ma = reinterpret_cast<PyArrayObject*>(m.get());
    auto* xa = reinterpret_cast<PyArrayObject*>(x.get());
    npy_intp n = PyArray_SIZE(ma);
    // The loop reads x at 0, step, ..., (n - 1) * step. For example, a mask of 4 with step 3 reads
    // x[9], so an x of 9 elements is rejected. A step of 0 passes and rereads x[0].
    if (step < 0 || (n > 0 && (n - 1) * step >= PyArray_SIZE(xa))) {
      PyErr_SetString(PyExc_ValueError, "x is too short for the mask and step");
      return nullptr;
    }
    // The output has the mask's length and the same dtype as x.
    PyRef out = PyRef::steal(PyArray_SimpleNew(1, &n, npy));
    if (!out) return nullptr;
    t->dropout[type](PyArray_DATA(xa), step, static_cast<const std::uint8_t*>(PyArray_DATA(ma)),
                     PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())),
                     static_cast<std::size_t>(n), static_cast<float>(scale));
    return out.release();
  });
}

}  // namespace

// The final all-null entry ends the table, as PyModule_AddFunctions requires.
PyMethodDef kRandomMethods[] = {
    {"random_loop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(random_loop)),
     METH_FASTCALL | METH_KEYWORDS,
     "random_loop(level, kind, key, block, n, a=0.0, b=1.0): the generator's loops at one level."},
    {"dropout_loop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dropout_loop)),
     METH_FASTCALL | METH_KEYWORDS,
     "dropout_loop(level, dtype, x, x_step, mask, scale): the dropout loop at one level."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::testing
