// Small handles for references to Python objects.
//
// PyRef owns one strong reference and releases it when it goes; Borrowed is a plain non-owning
// pointer that documents that no reference is held. Code that receives a new reference wraps it
// in a PyRef at once (PyRef::steal); code that needs to keep a borrowed object takes a new
// reference with PyRef::borrow. release() hands the reference to a caller that steals it (for
// example a function returning a new reference to the interpreter).
//
// A reference is released only while the calling thread has an attached thread state. Without
// one, the thread is being ended by the interpreter at exit (a daemon thread that wakes up during
// finalization is stopped with a forced unwind through whatever C++ frames it is in), and the
// interpreter must not be touched: the reference is left behind with the rest of the process.
// Releasing a reference can run any Python code (a __del__), which can itself end the thread
// that way, so the destructor lets that unwind through (noexcept(false)).
#pragma once

#include <Python.h>

#include <utility>

namespace norva {

// Whether the calling thread has an attached thread state (holds the interpreter, or may use it
// in a build without the global lock).
inline bool thread_attached() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() noexcept(false) {
    if (p_ && thread_attached()) Py_DECREF(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

using Borrowed = PyObject*;

}  // namespace norva
