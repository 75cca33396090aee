// where, maximum and minimum (functions of the module) and Tensor.clip.
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

using engine::cpu::loops::Extremum;
using engine::cpu::storage::DType;

namespace {

// An operand that is a tensor or a number: the number as its binary32 value.
struct Operand {
  // Non-null when the argument was a Tensor. The pointer refers into the argument object, which
  // the caller holds for the whole call.
  const Tensor* tensor = nullptr;
  // Read only when tensor is null.
  float number = 0.0f;
};

// Reads a tensor or a number; anything else is a TypeError naming the argument.
bool operand(PyObject* o, const char* name, Operand& out) {
  // A Tensor is tested first because a one-element tensor converts through nb_float and would
  // otherwise be read as a plain number.
  if (is_tensor(o)) {
    out.tensor = &tensor_of(o);
    return true;
  }
  if (auto v = number_as_f32(o)) {
    out.number = *v;
    return true;
  }
  // number_as_f32 may fail with its own exception set, for example an out-of-range value, and that
  // exception is kept. Without one, the generic TypeError is raised.
  if (!PyErr_Occurred())
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Tensor' or a number",
                 Py_TYPE(o)->tp_name);
  add_arg_note(name);
  return false;
}

// Only condition has to be a Tensor. x and y may be numbers, and each number is turned into a
// Tensor first.
PyObject* where(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[3];
    if (!bind_args("where", args, nargs, kwnames, {"condition", "x", "y"}, arg)) return nullptr;
    if (!is_tensor(arg[0])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Tensor'",
                   Py_TYPE(arg[0])->tp_name);
      add_arg_note("condition");
      return nullptr;
    }
    Operand x, y;
    if (!operand(arg[1], "x", x) || !operand(arg[2], "y", y)) return nullptr;
    // A number takes the element type of the other operand; two numbers make float32.
    DType dtype = x.tensor   ? x.tensor->cpu().dtype()
                  : y.tensor ? y.tensor->cpu().dtype()
                             : DType::F32;
    // These hold the number tensors alive until Tensor::where has used them.
    std::optional<Tensor> xn, yn;
    if (!x.tensor) {
      auto t = Tensor::number(dtype, x.number, "where");
      if (!t) return raise(t.error());
      xn = std::move(*t);
    }
    if (!y.tensor) {
      auto t = Tensor::number(dtype, y.number, "where");
      if (!t) return raise(t.error());
      yn = std::move(*t);
    }
    return wrap(
        Tensor::where(tensor_of(arg[0]), x.tensor ? *x.tensor : *xn, y.tensor ? *y.tensor : *yn));
  });
}

// For a Tensor and a number, the last argument of scalar_extremum records whether the number came
// first. maximum(2.0, t) passes true and maximum(t, 2.0) passes false.
PyObject* extremum(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Extremum which,
                   const char* fname) {
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args(fname, args, nargs, kwnames, {"a", "b"}, arg)) return nullptr;
    Operand a, b;
    if (!operand(arg[0], "a", a) || !operand(arg[1], "b", b)) return nullptr;
    if (a.tensor && b.tensor) return wrap(Tensor::extremum(*a.tensor, *b.tensor, which));
    if (a.tensor) return wrap(Tensor::scalar_extremum(*a.tensor, b.number, which, false));
    if (b.tensor) return wrap(Tensor::scalar_extremum(*b.tensor, a.number, which, true));
    PyErr_Format(PyExc_TypeError, "%s() needs a Tensor among its operands, got two numbers", fname);
    return nullptr;
  });
}

PyObject* maximum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return extremum(args, nargs, kwnames, Extremum::Max, "maximum");
}
PyObject* minimum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return extremum(args, nargs, kwnames, Extremum::Min, "minimum");
}

// A bound of clip: None is no bound, otherwise a number. False with the error set on failure.
bool bound(PyObject* o, const char* name, std::optional<float>& out) {
  if (!o || o == Py_None) return true;
  out = to_f32(o, name);
  return out.has_value();
}

}  // namespace

PyObject* tensor_clip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[3];
    if (!bind_args("clip", args, nargs, kwnames, {"min", "max", "out"}, arg, 0)) return nullptr;
    if (arg[2] && arg[2] != Py_None) {
      PyErr_SetString(PyExc_TypeError,
                      "clip(): out must be None (tensors never change: use the returned tensor)");
      return nullptr;
    }
    std::optional<float> lo, hi;
    if (!bound(arg[0], "min", lo) || !bound(arg[1], "max", hi)) return nullptr;
    // With both bounds nullopt, clip gets no bound on either side.
    return wrap(Tensor::clip(tensor_of(self), lo, hi));
  });
}

// These three definitions are outside the anonymous namespace, so they have external linkage. Each
// is a single entry, not a null-terminated table.
PyMethodDef kWhereDef = {"where",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(where)),
                         METH_FASTCALL | METH_KEYWORDS, "where(condition, x, y)\n--\n\n"};
PyMethodDef kMaximumDef = {"maximum",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(maximum)),
                           METH_FASTCALL | METH_KEYWORDS, "maximum(a, b)\n--\n\n"};
PyMethodDef kMinimumDef = {"minimum",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(minimum)),
                           METH_FASTCALL | METH_KEYWORDS, "minimum(a, b)\n--\n\n"};

}  // namespace norva::api
