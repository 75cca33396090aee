#include "nn/functional/loss.hpp"

#include <cstring>
#include <memory>

#include "nn/functional/args.hpp"
#include "util/numpy.hpp"

namespace norva::nn::functional {

namespace {

using engine::cpu::storage::ClassIndices;

// Class indices from anything NumPy turns into an integer array (an empty array of any type
// counts as no indices).
std::shared_ptr<const ClassIndices> class_indices(PyObject* o) {
  const char* name = "target";
  PyRef any = PyRef::steal(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
  if (!any) {
    api::add_arg_note(name);
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(any.get());
  if (!PyArray_ISINTEGER(a) && PyArray_SIZE(a) != 0) {
    PyRef descr = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError,
                 "cross_entropy(): target must be class indices (an integer array or a list of "
                 "ints) or a Tensor of class probabilities, not an array of %S",
                 descr.get());
    api::add_arg_note(name);
    return nullptr;
  }
  PyRef ints = PyRef::steal(PyArray_FROMANY(any.get(), NPY_INT64, 0, 0,
                                            NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  if (!ints) {
    api::add_arg_note(name);
    return nullptr;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(ints.get());
  auto indices = std::make_shared<ClassIndices>();
  for (int i = 0; i < PyArray_NDIM(arr); ++i)
    indices->shape.push_back(static_cast<std::size_t>(PyArray_DIM(arr, i)));
  auto n = static_cast<std::size_t>(PyArray_SIZE(arr));
  indices->values.resize(n);
  if (n) std::memcpy(indices->values.data(), PyArray_DATA(arr), n * sizeof(std::int64_t));
  return indices;
}

PyObject* cross_entropy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("cross_entropy", args, nargs, kwnames, {"logits", "target"}, arg))
      return nullptr;
    const Tensor* logits = tensor_arg(arg[0], "logits");
    if (!logits) return nullptr;
    if (is_tensor(arg[1])) return wrap(Tensor::cross_entropy(*logits, tensor_of(arg[1])));
    auto indices = class_indices(arg[1]);
    if (!indices) return nullptr;
    return wrap(Tensor::cross_entropy(*logits, std::move(indices)));
  });
}

PyObject* mse_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("mse_loss", args, nargs, kwnames, {"prediction", "target"}, arg))
      return nullptr;
    const Tensor* prediction = tensor_arg(arg[0], "prediction");
    if (!prediction) return nullptr;
    const Tensor* target = tensor_arg(arg[1], "target");
    if (!target) return nullptr;
    return wrap(Tensor::mse_loss(*prediction, *target));
  });
}

}  // namespace

PyMethodDef kCrossEntropyDef = {
    "cross_entropy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cross_entropy)),
    METH_FASTCALL | METH_KEYWORDS, "cross_entropy(logits, target)\n--\n\n"};
PyMethodDef kMseLossDef = {
    "mse_loss", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mse_loss)),
    METH_FASTCALL | METH_KEYWORDS, "mse_loss(prediction, target)\n--\n\n"};

}  // namespace norva::nn::functional
