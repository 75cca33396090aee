/*
 * Exposes the engine's softmax and log_softmax to Python as fast-call functions that share one
 * binding template. Each entry binds a tensor and an optional axis, and the axis defaults to -1,
 * the last one. It then calls the tensor operation chosen at compile time and wraps the Result as
 * a new tensor or a raised exception. The PyMethodDef records at the end are what the nn module
 * registers.
 */
#include "nn/functional/softmax.hpp"

#include "nn/functional/args.hpp"

namespace norva::nn::functional {

namespace {

using RowFunction = Result<tensor::Tensor> (*)(const tensor::Tensor&, std::ptrdiff_t);

template <RowFunction op>
PyObject* row_function(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const char* fname) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    // Only the tensor is required (required=1); the axis may come by position or by the keyword
    // axis or its alias dim, and giving both spellings is a TypeError.
    if (!bind_args(fname, args, nargs, kwnames, {"t", "axis|dim"}, arg, 1)) return nullptr;
    const Tensor* t = tensor_arg(arg[0], "t");
    if (!t) return nullptr;
    std::ptrdiff_t axis = -1;
    if (arg[1]) {
      auto a = to_axis(arg[1], "axis");
      if (!a) return nullptr;
      axis = *a;
    }
    return wrap(op(*t, axis));
  });
}

PyObject* softmax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return row_function<tensor::Tensor::softmax>(args, nargs, kwnames, "softmax");
}
PyObject* log_softmax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return row_function<tensor::Tensor::log_softmax>(args, nargs, kwnames, "log_softmax");
}

}  // namespace

PyMethodDef kSoftmaxDef = {
    "softmax", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(softmax)),
    METH_FASTCALL | METH_KEYWORDS, "softmax(t, axis=-1, *, dim=None)\n--\n\n"};
PyMethodDef kLogSoftmaxDef = {
    "log_softmax", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_softmax)),
    METH_FASTCALL | METH_KEYWORDS, "log_softmax(t, axis=-1, *, dim=None)\n--\n\n"};

}  // namespace norva::nn::functional
