/*
 * Binds x, p and training for dropout. It reads p as a real number and training as a flag, checks
 * that p lies in [0, 1], then returns x unchanged or calls Tensor::dropout.
 */
#include "nn/functional/dropout.hpp"

#include "nn/functional/args.hpp"

namespace norva::nn::functional {

namespace {

// The probability argument as a double (a Python number; a tensor is refused as by to_f32).
std::optional<double> probability_arg(PyObject* o) {
  // A tensor is refused before PyFloat_AsDouble gets a chance to convert it, and the note names p.
  if (api::is_tensor(o)) {
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", Py_TYPE(o)->tp_name);
    api::add_arg_note("p");
    return std::nullopt;
  }
  double p = PyFloat_AsDouble(o);
  // -1.0 is a valid probability value; it signals failure only when an exception is pending.
  if (p == -1.0 && PyErr_Occurred()) {
    api::add_arg_note("p");
    return std::nullopt;
  }
  return p;
}

PyObject* dropout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[3];
    if (!bind_args("dropout", args, nargs, kwnames, {"x", "p", "training"}, arg, 1)) return nullptr;
    const Tensor* x = tensor_arg(arg[0], "x");
    if (!x) return nullptr;
    double p = 0.5;
    if (arg[1]) {
      auto v = probability_arg(arg[1]);
      if (!v) return nullptr;
      p = *v;
    }
    bool training = true;
    if (arg[2]) {
      auto v = to_flag(arg[2], "training");
      if (!v) return nullptr;
      training = *v;
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well; p=1.5 is refused too.
    if (!(p >= 0.0 && p <= 1.0)) {
      PyRef shown = PyRef::steal(PyFloat_FromDouble(p));
      if (!shown) return nullptr;
      PyErr_Format(PyExc_ValueError, "dropout probability has to be between 0 and 1, but got p=%R",
                   shown.get());
      return nullptr;
    }
    // Nothing dropped: the operand itself, no copy and no node.
    if ((p == 0.0 || !training) && x->cpu().dtype() != engine::cpu::storage::DType::Bool)
      return Py_NewRef(arg[0]);
    // Reached when elements may be dropped, or for a Bool tensor, which skips the shortcut so that
    // Tensor::dropout decides how to handle it.
    return wrap(Tensor::dropout(*x, p, training));
  });
}

}  // namespace

PyMethodDef kDropoutDef = {
    "dropout", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dropout)),
    METH_FASTCALL | METH_KEYWORDS, "dropout(x, p=0.5, training=True)\n--\n\n"};

}  // namespace norva::nn::functional
