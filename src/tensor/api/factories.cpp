// norva_core.zeros, ones, full, arange and eye: new tensors of a given shape.
#include <cmath>

#include "tensor/api/binding.hpp"
#include "tensor/api/module_functions.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::CpuStorage;
using engine::cpu::storage::DType;

// A number argument as a binary64 (a tensor is refused, as for every number argument).
std::optional<double> to_double(PyObject* o, const char* name) {
  // PyFloat_AsDouble returns -1.0 with an exception set on failure, so -1.0 alone is a valid
  // result. Any object with __float__ or __index__ is accepted.
  if (!is_tensor(o)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return d;
  } else {
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", Py_TYPE(o)->tp_name);
  }
  // Both failure paths arrive here with an exception pending (the conversion's own, or the
  // TypeError for a tensor), and add_arg_note gets the parameter name for it.
  add_arg_note(name);
  return std::nullopt;
}

// zeros, ones and full: shape, (value,) dtype=None, requires_grad=False.
PyObject* filled(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname,
                 std::optional<float> fixed) {
  // zeros and ones pass a fixed fill value and bind three names. full passes nullopt and binds
  // four, with value in the second slot.
  return guard([&]() -> PyObject* {
    PyObject* arg[4];
    bool ok =
        fixed ? bind_args(fname, args, nargs, kwnames, {"shape", "dtype", "requires_grad"}, arg, 1)
              : bind_args(fname, args, nargs, kwnames, {"shape", "value", "dtype", "requires_grad"},
                          arg, 2);
    if (!ok) return nullptr;
    // full has the extra value parameter, so its dtype and requires_grad sit one slot later: arg =
    // {shape, value, dtype, requires_grad} against {shape, dtype, requires_grad}.
    PyObject* dtype_obj = fixed ? arg[1] : arg[2];
    PyObject* rg_obj = fixed ? arg[2] : arg[3];
    auto shape = to_shape(arg[0]);
    if (!shape) return nullptr;
    // Arguments convert in order: shape, value, dtype, requires_grad. The first failure returns
    // with its exception, so a bad shape is reported before a bad dtype.
    float value = 0.0f;
    if (fixed) {
      value = *fixed;
    } else {
      auto v = to_f32(arg[1], "value");
      if (!v) return nullptr;
      value = *v;
    }
    auto dtype = dtype_arg(dtype_obj);
    if (!dtype) return nullptr;
    auto rg = to_flag(rg_obj, "requires_grad");
    if (!rg) return nullptr;
    // The fill value is a binary32 even for full, since to_f32 rounds it. requires_grad only sets
    // the leaf's flag.
    return wrap(Tensor::leaf(CpuStorage::full(*dtype, std::move(*shape), value), *rg));
  });
}

PyObject* zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filled(args, nargs, kwnames, "zeros", 0.0f);
}
PyObject* ones(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filled(args, nargs, kwnames, "ones", 1.0f);
}
PyObject* full(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filled(args, nargs, kwnames, "full", std::nullopt);
}

// NumPy's arange: arange(stop) counts from 0; the length is ceil((stop - start) / step), at
// least 0.
PyObject* arange(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[4];
    if (!bind_args("arange", args, nargs, kwnames, {"start", "stop", "step", "dtype"}, arg, 1))
      return nullptr;
    auto start = to_double(arg[0], "start");
    if (!start) return nullptr;
    // With one argument, that argument is the stop: arange(5) gives first 0, stop 5, step 1.
    double first = 0.0, stop = *start, step = 1.0;
    // Both a stop of None and an omitted stop leave the single-argument reading in place.
    if (arg[1] && arg[1] != Py_None) {
      auto s = to_double(arg[1], "stop");
      if (!s) return nullptr;
      first = *start;
      stop = *s;
    }
    if (arg[2]) {
      auto s = to_double(arg[2], "step");
      if (!s) return nullptr;
      step = *s;
    }
    auto dtype = dtype_arg(arg[3]);
    if (!dtype) return nullptr;
    // The zero-step check runs after dtype conversion, so a bad dtype is reported first.
    if (step == 0.0) {
      PyErr_SetString(PyExc_ValueError, "arange: step must not be zero");
      add_arg_note("step");
      return nullptr;
    }
    // Worked examples: arange(1, 2, 0.3) gives ceil(1 / 0.3) = ceil(3.33) = 4 elements (1, 1.3,
    // 1.6, 1.9). arange(5, 1) gives ceil(-4) = -4, which becomes 0 elements below.
    double len = std::ceil((stop - first) / step);
    // NaN comes from a NaN operand, or from infinity minus infinity or infinity over infinity.
    if (std::isnan(len)) {
      PyErr_SetString(PyExc_ValueError, "arange: cannot compute length");
      return nullptr;
    }
    // 0x1p62 is 2^62. An infinite length (arange(inf)) also fails here, which keeps the cast to
    // size_t below defined.
    if (len > 0x1p62) {
      PyErr_SetString(PyExc_ValueError, "arange: maximum allowed size exceeded");
      return nullptr;
    }
    // Negative or zero lengths give an empty tensor rather than an error.
    std::size_t count = len > 0 ? static_cast<std::size_t>(len) : 0;
    auto storage = CpuStorage::arange(*dtype, first, step, count);
    // Unlike full and eye, storage creation here can fail, and its error becomes a Python
    // exception through raise.
    if (!storage) return raise(storage.error());
    // arange takes no requires_grad, so its result never requires grad.
    return wrap(Tensor::leaf(std::move(*storage), false));
  });
}

PyObject* eye(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[4];
    if (!bind_args("eye", args, nargs, kwnames, {"n", "m", "k", "dtype"}, arg, 1)) return nullptr;
    auto n = to_size(arg[0], "n");
    if (!n) return nullptr;
    // With m omitted or None, the matrix is square, n by n.
    std::size_t m = *n;
    if (arg[1] && arg[1] != Py_None) {
      auto v = to_size(arg[1], "m");
      if (!v) return nullptr;
      m = *v;
    }
    // k is the diagonal offset. to_axis admits negative values, so k < 0 selects a diagonal below
    // the main one.
    std::ptrdiff_t k = 0;
    if (arg[2]) {
      auto v = to_axis(arg[2], "k");
      if (!v) return nullptr;
      k = *v;
    }
    auto dtype = dtype_arg(arg[3]);
    if (!dtype) return nullptr;
    return wrap(Tensor::leaf(CpuStorage::eye(*dtype, *n, m, k), false));
  });
}

// Casting through void(*)() lets the fastcall function fit the PyCFunction field. The text after
// "\n--\n\n" is the docstring, and the part before it is the __text_signature__ that
// inspect.signature reads.
#define NORVA_FN(name, sig)                                                  \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), \
   METH_FASTCALL | METH_KEYWORDS, sig "\n--\n\n"}

}  // namespace

// CPython stops reading the table at the null entry, so it must stay last.
PyMethodDef kFactoryDefs[] = {
    NORVA_FN(zeros, "zeros(shape, dtype=None, requires_grad=False)"),
    NORVA_FN(ones, "ones(shape, dtype=None, requires_grad=False)"),
    NORVA_FN(full, "full(shape, value, dtype=None, requires_grad=False)"),
    NORVA_FN(arange, "arange(start, stop=None, step=1, dtype=None)"),
    NORVA_FN(eye, "eye(n, m=None, k=0, dtype=None)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::api
