#include "nn/functional/norm.hpp"

#include "nn/functional/args.hpp"

namespace norva::nn::functional {

namespace {

// An optional tensor argument: absent or None gives null with no error; anything else must be a
// tensor.
bool optional_tensor(PyObject* o, const char* name, const tensor::Tensor** out) {
  *out = nullptr;
  if (!o || o == Py_None) return true;
  *out = tensor_arg(o, name);
  return *out != nullptr;
}

// PyTorch's layer_norm: the normalised shape is an int or a sequence of extents that must equal
// the input's trailing axes; weight and bias, when given, have that shape.
PyObject* layer_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[5];
    if (!bind_args("layer_norm", args, nargs, kwnames,
                   {"input", "normalized_shape", "weight", "bias", "eps"}, arg, 2))
      return nullptr;
    const Tensor* x = tensor_arg(arg[0], "input");
    if (!x) return nullptr;
    engine::cpu::Shape normalized;
    if (PyLong_Check(arg[1]) && !PyBool_Check(arg[1])) {
      auto n = to_size(arg[1], "normalized_shape");
      if (!n) return nullptr;
      normalized.push_back(*n);
    } else {
      auto s = to_shape(arg[1], "normalized_shape");
      if (!s) return nullptr;
      normalized = std::move(*s);
    }
    const Tensor *weight = nullptr, *bias = nullptr;
    if (!optional_tensor(arg[2], "weight", &weight) || !optional_tensor(arg[3], "bias", &bias))
      return nullptr;
    float eps = 1e-5f;
    if (arg[4]) {
      auto e = to_f32(arg[4], "eps");
      if (!e) return nullptr;
      eps = *e;
    }
    return wrap(Tensor::layer_norm(*x, normalized, weight, bias, eps));
  });
}

}  // namespace

PyMethodDef kLayerNormDef = {
    "layer_norm", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layer_norm)),
    METH_FASTCALL | METH_KEYWORDS,
    "layer_norm(input, normalized_shape, weight=None, bias=None, eps=1e-05)\n--\n\n"};

}  // namespace norva::nn::functional
