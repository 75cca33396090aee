// The Python binding of the Tensor class: the PyTensor object, wrapping and unwrapping, argument
// conversion, and the one boundary through which every entry point turns error values into
// Python exceptions.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>

#include "tensor/core/tensor.hpp"
#include "util/error.hpp"
#include "util/pyref.hpp"

namespace norva::api {

using tensor::Tensor;

struct PyTensor {
  PyObject_HEAD Tensor value;
};

// The Tensor class object, created on first use and kept for the life of the process.
PyTypeObject* tensor_type();
// The exception raised for a broken internal invariant (derives from BaseException).
PyObject* internal_error_type();

// A Tensor or an object of a subclass (norva.nn.Parameter); the exact type is checked first.
inline bool is_tensor(PyObject* o) {
  return Py_TYPE(o) == tensor_type() || PyType_IsSubtype(Py_TYPE(o), tensor_type());
}
inline const Tensor& tensor_of(PyObject* o) {
  return reinterpret_cast<PyTensor*>(o)->value;
}

// A new Tensor object holding `t`.
PyObject* wrap(Tensor&& t);
// A new object of `type` (Tensor or a subclass of it) holding `t`.
PyObject* wrap_as(PyTypeObject* type, Tensor&& t);

// Raises `e` as the exception it names; returns nullptr for the caller to return.
PyObject* raise(const Error& e);

template <class T>
PyObject* wrap(Result<T>&& r) {
  if (!r) return raise(r.error());
  return wrap(std::move(*r));
}

// Whether the exception being handled is a foreign one, with no C++ exception object: the forced
// unwind with which the interpreter ends a thread at exit (pthread_exit in a daemon thread that
// wakes up inside a Python callback during finalization) is one. It must run on to the thread's
// start, so every catch-all rethrows it. (Catching it as abi::__forced_unwind& would bind a
// reference to the null object the runtime hands such a handler.)
inline bool handling_foreign_exception() {
  return !std::current_exception();
}

// Runs an entry point's body: C++ exceptions never reach the interpreter. A failed allocation
// becomes MemoryError (std::length_error too: a standard container asked for more elements than
// it can hold), anything else the internal-error exception. A foreign exception (the
// forced unwind of a thread ended at exit, whose thread has no thread state to report anything
// with) passes through untouched.
template <class R, class F>
R guard(F&& body, R on_error) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_error_type(), e.what());
  } catch (...) {
    if (handling_foreign_exception()) throw;
    PyErr_SetString(internal_error_type(), "unexpected internal failure");
  }
  return on_error;
}
template <class F>
PyObject* guard(F&& body) {
  return guard<PyObject*>(std::forward<F>(body), nullptr);
}

// Adds the note "while processing '<name>'" to the exception being raised.
void add_arg_note(const char* name);

// Binds fast-call arguments to `names` (positional first, then keywords). The first `required`
// names must be given (all of them by default); the others are left null when absent. Only the
// first `positional` names may be given by position (all by default); the rest are keyword-only.
// A name may carry an alias after '|' ("axis|dim", "keepdims|keepdim": NumPy's keyword and
// PyTorch's): either spelling binds the argument, both in one call is a TypeError.
// On a missing, surplus or unknown argument sets TypeError and returns false.
bool bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<const char*> names, PyObject** out,
               std::size_t required = SIZE_MAX, std::size_t positional = SIZE_MAX);

// Argument conversions; each sets the conversion's exception plus the argument note on failure.
std::optional<std::size_t> to_size(PyObject* o, const char* name);
std::optional<float> to_f32(PyObject* o, const char* name);
// properties.cpp: a shape argument (reshape's, broadcast_to's, the factories' and the random
// numbers'): a sequence (not a str) of non-negative integers; nullopt with the error and the note
// "while processing '<name>'" set.
std::optional<engine::cpu::Shape> to_shape(PyObject* o, const char* name = "shape");

// reductions.cpp: an axis (an int, negative ones allowed; not a bool), the axis argument of a
// reduction (None, an int, or a tuple or list of ints; nullptr counts as None) and a flag (a bool
// or NumPy bool; nullptr counts as False).
std::optional<std::ptrdiff_t> to_axis(PyObject* o, const char* name);
std::optional<engine::cpu::storage::Axes> to_axes(PyObject* o, const char* name);
std::optional<bool> to_flag(PyObject* o, const char* name);

// A Python number as the 32-bit float the core takes: the interpreter's float conversion, then
// rounding to nearest (beyond the binary32 range: infinity). An object that is not a number (the
// conversion raises TypeError) gives nullopt with no exception set; any other failure of the
// conversion (OverflowError for an int beyond a double, or whatever a __float__ or __index__
// raises: KeyboardInterrupt, MemoryError, ...) gives nullopt with that exception left set.
std::optional<float> number_as_f32(PyObject* o);

// What a number-protocol slot or rich comparison answers after number_as_f32 gave nullopt:
// NotImplemented when the operand is not a number (no exception set), otherwise nullptr with the
// conversion's exception left to propagate. Every slot that declines an operand answers this way.
PyObject* decline_operand();

// The binary32 nearest to d (ties to even; overflow to infinity).
float narrow_to_f32(double d);

// The element type a dtype argument names, resolved as the constructor resolves its dtype (None:
// float32; a str; a __name__; numpy.dtype(obj).name); nullopt with the error set (ValueError
// "Unsupported or invalid data type: '{}'" for a name that is not accepted).
std::optional<engine::cpu::storage::DType> dtype_arg(PyObject* dtype);

// `data` converted as the constructor converts it (numpy.array with the NumPy dtype of `dtype`)
// and copied into a new storage; nullopt with the error set.
std::optional<engine::cpu::storage::CpuStorage> storage_from_data(
    PyObject* data, engine::cpu::storage::DType dtype);

// Whether NumPy can hold an array of `shape` with elements of `itemsize` bytes: at most NumPy's
// NPY_MAXDIMS (64) axes, every extent within its signed dimensions, and the non-zero extents'
// product in bytes within its largest array. Only a tensor without elements can break the last
// two. False with ValueError set, naming the shape and the limit it breaks.
bool numpy_can_hold(std::span<const std::size_t> shape, std::size_t itemsize);

// A new NumPy array holding a copy of the storage.
PyObject* storage_to_numpy(const engine::cpu::storage::CpuStorage& s);

// A new read-only NumPy array that shows the tensor's elements in place (no copy) and keeps its
// storage alive.
PyObject* numpy_view(const Tensor& t);

}  // namespace norva::api
