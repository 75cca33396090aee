// sum, mean, max, min, any and all: the reductions of Tensor.
//
// NumPy's functions of the same names hand a tensor to these methods (np.sum(t) calls
// t.sum(axis=None, out=None), np.mean adds dtype=None), so they take NumPy's `dtype` and `out`
// keywords; anything but None there is refused, never ignored.
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "util/numpy.hpp"
#include <numpy/arrayscalars.h>

#include <cstring>

namespace norva::api {

using engine::cpu::storage::Axes;
using engine::cpu::storage::AxisList;

// Returns the axis as given, negative values included, or nullopt with an exception set and a note
// naming the argument.
std::optional<std::ptrdiff_t> to_axis(PyObject* o, const char* name) {
  // Bools are refused first. True is an int subclass and numpy.bool_ has __index__, so without
  // this check axis=True would silently become axis 1.
  if (PyBool_Check(o) || PyArray_IsScalar(o, Bool)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an axis",
                 Py_TYPE(o)->tp_name);
    add_arg_note(name);
    return std::nullopt;
  }
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (index) {
    Py_ssize_t v = PyLong_AsSsize_t(index.get());
    // -1 is a legitimate axis (the last one), so an error is recognised only when PyErr_Occurred
    // is also set. For example, 2**70 fails here with OverflowError.
    if (!(v == -1 && PyErr_Occurred())) return static_cast<std::ptrdiff_t>(v);
  }
  add_arg_note(name);
  return std::nullopt;
}

std::optional<Axes> to_axes(PyObject* o, const char* name) {
  // A missing axis and None both produce a default-constructed Axes. An explicit () or [] instead
  // goes through the constructor that takes an empty AxisList.
  if (!o || o == Py_None) return Axes{};
  // Only a tuple or a list is read as several axes. axis=(0, -1) gives the AxisList {0, -1}, while
  // axis=1, or any other object with __index__, gives {1}.
  if (PyTuple_Check(o) || PyList_Check(o)) {
    PyRef seq = PyRef::steal(PySequence_Fast(o, "axes"));
    if (!seq) return std::nullopt;
    AxisList axes;
    // The length is read again for every item and each item is held while it converts: an
    // item's __index__ may shorten the list it is in.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
      auto a = to_axis(item.get(), name);
      if (!a) return std::nullopt;
      axes.push_back(*a);
    }
    return Axes(std::move(axes));
  }
  auto a = to_axis(o, name);
  if (!a) return std::nullopt;
  return Axes(AxisList{*a});
}

// A missing flag means false. Only Python bool and numpy.bool_ are accepted, so keepdims=1 is a
// TypeError rather than true.
std::optional<bool> to_flag(PyObject* o, const char* name) {
  if (!o) return false;
  if (PyBool_Check(o)) return o == Py_True;
  if (PyArray_IsScalar(o, Bool)) return PyArrayScalar_VAL(o, Bool) != 0;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
  add_arg_note(name);
  return std::nullopt;
}

namespace {

using Reduce = Result<Tensor> (*)(const Tensor&, const Axes&, bool);

// NumPy's keywords that a tensor cannot honour: only None (or absence) is accepted.
bool only_none(PyObject* o, const char* fname, const char* name, const char* why) {
  // A missing keyword and an explicit None both pass.
  if (!o || o == Py_None) return true;
  PyErr_Format(PyExc_TypeError, "%s(): %s must be None (%s)", fname, name, why);
  return false;
}

// takes_dtype decides between two keyword lists, so max, min, any and all have no dtype keyword at
// all. "axis|dim" and "keepdims|keepdim" let the NumPy and PyTorch spellings fill the same slot.
template <Reduce op>
PyObject* reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* fname, bool takes_dtype) {
  return guard([&]() -> PyObject* {
    PyObject* arg[4];
    bool ok = takes_dtype ? bind_args(fname, args, nargs, kwnames,
                                      {"axis|dim", "keepdims|keepdim", "dtype", "out"}, arg, 0)
                          : bind_args(fname, args, nargs, kwnames,
                                      {"axis|dim", "keepdims|keepdim", "out"}, arg, 0);
    if (!ok) return nullptr;
    PyObject* dtype = takes_dtype ? arg[2] : nullptr;
    // out is third or fourth in the bound array, depending on which keyword list was used.
    PyObject* out = takes_dtype ? arg[3] : arg[2];
    // dtype and out are checked before axis is converted, so sum(axis="x", out=a) reports the out
    // error.
    if (!only_none(dtype, fname, "dtype", "the result has the tensor's element type") ||
        !only_none(out, fname, "out", "tensors never change: use the returned tensor"))
      return nullptr;
    auto axes = to_axes(arg[0], "axis");
    if (!axes) return nullptr;
    auto keepdims = to_flag(arg[1], "keepdims");
    if (!keepdims) return nullptr;
    return wrap(op(tensor_of(self), *axes, *keepdims));
  });
}

using ArgReduce = Result<engine::cpu::storage::IndexArray> (*)(const Tensor&,
                                                               std::optional<std::ptrdiff_t>, bool);

// The positions as NumPy gives them: an int64 array, or an int64 scalar for no axes.
PyObject* index_array(const engine::cpu::storage::IndexArray& r) {
  // The extent count is checked before dims is filled, because dims has only NPY_MAXDIMS slots.
  npy_intp dims[NPY_MAXDIMS];
  if (r.shape.size() > NPY_MAXDIMS) {
    PyErr_Format(PyExc_ValueError, "Cannot make a NumPy array of %zu dimensions", r.shape.size());
    return nullptr;
  }
  for (std::size_t i = 0; i < r.shape.size(); ++i) {
    // An extent above NPY_MAX_INTP would turn negative when cast to npy_intp, so it is refused
    // instead.
    if (r.shape[i] > static_cast<std::size_t>(NPY_MAX_INTP)) {
      PyErr_Format(PyExc_ValueError,
                   "Cannot make a NumPy array of shape %s: an extent exceeds NumPy's largest "
                   "dimension",
                   engine::cpu::shape_str(r.shape).c_str());
      return nullptr;
    }
    dims[i] = static_cast<npy_intp>(r.shape[i]);
  }
  PyObject* a = PyArray_SimpleNew(static_cast<int>(r.shape.size()), dims, NPY_INT64);
  if (!a) return nullptr;
  // An array with a zero extent has no values to copy. A 0-d result still holds one value.
  if (!r.values.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), r.values.data(),
                r.values.size() * sizeof(std::int64_t));
  // For a 0-d result, PyArray_Return gives a NumPy int64 scalar, as np.argmax does with axis=None.
  // A result with dimensions stays an ndarray.
  if (r.shape.empty()) return PyArray_Return(reinterpret_cast<PyArrayObject*>(a));
  return a;
}

// Returns a NumPy array, not a Tensor, so a failed Result is raised by hand instead of going
// through wrap.
template <ArgReduce op>
PyObject* arg_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* fname) {
  return guard([&]() -> PyObject* {
    PyObject* arg[3];
    if (!bind_args(fname, args, nargs, kwnames, {"axis|dim", "keepdims|keepdim", "out"}, arg, 0))
      return nullptr;
    if (!only_none(arg[2], fname, "out", "tensors never change: use the returned array"))
      return nullptr;
    // argmax and argmin take one axis, not a tuple. A missing axis and None both stay nullopt.
    std::optional<std::ptrdiff_t> axis;
    if (arg[0] && arg[0] != Py_None) {
      axis = to_axis(arg[0], "axis");
      if (!axis) return nullptr;
    }
    auto keepdims = to_flag(arg[1], "keepdims");
    if (!keepdims) return nullptr;
    auto r = op(tensor_of(self), axis, *keepdims);
    if (!r) return raise(r.error());
    return index_array(*r);
  });
}

using MomentReduce = Result<Tensor> (*)(const Tensor&, const Axes&, bool, double);

// Adds ddof to the reduction arguments for var and std, and accepts dtype and out only as None.
template <MomentReduce op>
PyObject* moment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 const char* fname) {
  return guard([&]() -> PyObject* {
    PyObject* arg[5];
    if (!bind_args(fname, args, nargs, kwnames,
                   {"axis|dim", "keepdims|keepdim", "ddof", "dtype", "out"}, arg, 0))
      return nullptr;
    if (!only_none(arg[3], fname, "dtype", "the result has the tensor's element type") ||
        !only_none(arg[4], fname, "out", "tensors never change: use the returned tensor"))
      return nullptr;
    auto axes = to_axes(arg[0], "axis");
    if (!axes) return nullptr;
    auto keepdims = to_flag(arg[1], "keepdims");
    if (!keepdims) return nullptr;
    double ddof = 0.0;
    if (arg[2]) {
      // PyFloat_AsDouble accepts ints as well as floats, so ddof=1 and ddof=1.0 are the same. -1.0
      // is a valid ddof, which is why the error test also needs PyErr_Occurred.
      ddof = PyFloat_AsDouble(arg[2]);
      if (ddof == -1.0 && PyErr_Occurred()) {
        add_arg_note("ddof");
        return nullptr;
      }
    }
    return wrap(op(tensor_of(self), *axes, *keepdims, ddof));
  });
}

Result<Tensor> logsumexp_of(const Tensor& a, const Axes& axes, bool keepdims) {
  return Tensor::logsumexp(a, axes, keepdims);
}

}  // namespace

PyObject* tensor_argmax(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return arg_reduction<Tensor::argmax>(self, args, nargs, kwnames, "argmax");
}
PyObject* tensor_argmin(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return arg_reduction<Tensor::argmin>(self, args, nargs, kwnames, "argmin");
}
PyObject* tensor_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return moment<Tensor::var>(self, args, nargs, kwnames, "var");
}
PyObject* tensor_std(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return moment<Tensor::stddev>(self, args, nargs, kwnames, "std");
}
// logsumexp binds only axis and keepdims, so it has no dtype or out keyword to refuse.
PyObject* tensor_logsumexp(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("logsumexp", args, nargs, kwnames, {"axis|dim", "keepdims|keepdim"}, arg, 0))
      return nullptr;
    auto axes = to_axes(arg[0], "axis");
    if (!axes) return nullptr;
    auto keepdims = to_flag(arg[1], "keepdims");
    if (!keepdims) return nullptr;
    return wrap(logsumexp_of(tensor_of(self), *axes, *keepdims));
  });
}

PyObject* tensor_sum(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<Tensor::sum>(self, args, nargs, kwnames, "sum", true);
}
PyObject* tensor_mean(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<Tensor::mean>(self, args, nargs, kwnames, "mean", true);
}
PyObject* tensor_max(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<Tensor::max>(self, args, nargs, kwnames, "max", false);
}
PyObject* tensor_min(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<Tensor::min>(self, args, nargs, kwnames, "min", false);
}
PyObject* tensor_any(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<Tensor::any>(self, args, nargs, kwnames, "any", false);
}
PyObject* tensor_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reduction<Tensor::all>(self, args, nargs, kwnames, "all", false);
}

}  // namespace norva::api
