#define NORVA_NUMPY_IMPORT
#include "util/numpy.hpp"

#include <atomic>

#include "util/pyref.hpp"

namespace norva {

namespace {
std::atomic<PyObject*> g_numpy{nullptr};
std::atomic<PyObject*> g_array_fn{nullptr};
std::atomic<PyObject*> g_dtype_fn{nullptr};

// Keeps the first value stored in `slot` for the life of the process (a later module execution,
// or another thread that got there first, drops its own).
bool keep_attribute(std::atomic<PyObject*>& slot, PyObject* module, const char* name) {
  if (slot.load(std::memory_order_acquire)) return true;
  PyObject* value = PyObject_GetAttrString(module, name);
  if (!value) return false;
  PyObject* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) Py_DECREF(value);
  return true;
}
}  // namespace

bool init_numpy() {
  // import_array() returns from the calling function on failure; wrap it.
  auto import = []() -> int {
    import_array1(-1);
    return 0;
  };
  if (import() != 0) return false;
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  PyObject* expected = nullptr;
  if (g_numpy.compare_exchange_strong(expected, numpy.get(), std::memory_order_acq_rel))
    Py_INCREF(numpy.get());
  return keep_attribute(g_array_fn, numpy.get(), "array") &&
         keep_attribute(g_dtype_fn, numpy.get(), "dtype");
}

PyObject* numpy_module() {
  return g_numpy.load(std::memory_order_acquire);
}
PyObject* numpy_array_function() {
  return g_array_fn.load(std::memory_order_acquire);
}
PyObject* numpy_dtype_function() {
  return g_dtype_fn.load(std::memory_order_acquire);
}

namespace {
std::atomic<PyArray_Descr*> g_bf16{nullptr};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

PyArray_Descr* lookup_by_name() {
  PyRef name = PyRef::steal(PyUnicode_FromString("bfloat16"));
  if (!name) return nullptr;
  PyArray_Descr* d = nullptr;
  if (!PyArray_DescrConverter(name.get(), &d)) return nullptr;
  return d;
}
}  // namespace

Result<PyArray_Descr*> bfloat16_descr() {
  if (PyArray_Descr* d = g_bf16.load(std::memory_order_acquire)) return d;
  PyArray_Descr* d = lookup_by_name();
  if (!d) {
    PyErr_Clear();
    // Importing ml_dtypes registers bfloat16 with NumPy.
    PyRef mod = PyRef::steal(PyImport_ImportModule("ml_dtypes"));
    if (mod) d = lookup_by_name();
    if (!d) {
      PyErr_Clear();
      if (interpreter_finalizing())
        return type_error(
            "bfloat16 needs a NumPy bfloat16 data type, which was not loaded before the "
            "interpreter began to shut down and can no longer be imported");
      return type_error(
          "bfloat16 needs a NumPy bfloat16 data type, and none is registered: install the "
          "ml_dtypes package (pip install ml_dtypes)");
    }
  }
  PyArray_Descr* expected = nullptr;
  if (!g_bf16.compare_exchange_strong(expected, d, std::memory_order_acq_rel)) {
    Py_DECREF(d);  // another thread resolved it first; keep theirs
    return expected;
  }
  return d;  // the cache keeps this reference for the life of the process
}

}  // namespace norva
