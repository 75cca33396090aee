// The one-operand functions of engine/cpu/unary.hpp in nn.functional: each takes a tensor
// (py_tensor) and, for some, the function's numbers by keyword.
#include "nn/functional/unary.hpp"

#include <array>
#include <iterator>
#include <string_view>

#include "nn/functional/args.hpp"
#include "tensor/api/binding.hpp"

namespace norva::nn::functional {

namespace {

using engine::cpu::UnaryFn;
using engine::cpu::UnaryParams;

// fname(py_tensor, <numbers>): binds the tensor and the optional numbers (each given its
// default first), then applies fn with params(numbers).
template <std::size_t N, class Params>
PyObject* call_with(UnaryFn fn, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::initializer_list<const char*> names,
                    std::array<float, N> numbers, Params&& params) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    // Sized for the tensor plus one slot per number, in the order of `names`.
    PyObject* arg[N + 1] = {};
    // Only the tensor is required; each number may come by position or keyword, and a slot left
    // null keeps the default already in `numbers`.
    if (!bind_args(fname, args, nargs, kwnames, names, arg, 1)) return nullptr;
    const Tensor* t = tensor_arg(arg[0], "py_tensor");
    if (!t) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
      if (!arg[i + 1]) continue;
      // names[i + 1] is the keyword of number i, named in the argument note when the conversion
      // fails; to_f32 refuses tensors and rounds to the nearest float32.
      auto v = to_f32(arg[i + 1], std::data(names)[i + 1]);
      if (!v) return nullptr;
      numbers[i] = *v;
    }
    // For softplus called with only beta=2, numbers ends as {2.0, 20.0} and params builds
    // UnaryParams(2.0f, 20.0f).
    return wrap(Tensor::apply(*t, fn, params(numbers)));
  });
}

// One entry point per parameterless UnaryFn, instantiated per function; its name for messages
// comes from unary_info(F).name, and no numbers are bound (N = 0).
template <UnaryFn F>
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<0>(F, unary_info(F).name, args, nargs, kwnames, {"py_tensor"}, {},
                      [](const std::array<float, 0>&) { return UnaryParams(); });
}

PyObject* softplus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<2>(UnaryFn::Softplus, "softplus", args, nargs, kwnames,
                      {"py_tensor", "beta", "threshold"}, {1.0f, 20.0f},
                      [](const std::array<float, 2>& v) { return UnaryParams(v[0], v[1]); });
}

PyObject* leaky_relu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<1>(UnaryFn::LeakyRelu, "leaky_relu", args, nargs, kwnames,
                      {"py_tensor", "negative_slope"}, {0.01f},
                      [](const std::array<float, 1>& v) { return UnaryParams(v[0]); });
}

// approximate="none" (the erf form) or "tanh".
PyObject* gelu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[2] = {};
    if (!bind_args("gelu", args, nargs, kwnames, {"py_tensor", "approximate"}, arg, 1))
      return nullptr;
    const Tensor* t = tensor_arg(arg[0], "py_tensor");
    if (!t) return nullptr;
    UnaryFn fn = UnaryFn::Gelu;
    // An absent approximate keeps the erf form; only the exact strings 'none' and 'tanh' pass,
    // anything else is a TypeError or ValueError with the argument note.
    if (arg[1]) {
      if (!PyUnicode_Check(arg[1])) {
        PyErr_Format(PyExc_TypeError, "approximate must be a str ('none' or 'tanh'), not %s",
                     Py_TYPE(arg[1])->tp_name);
        add_arg_note("approximate");
        return nullptr;
      }
      Py_ssize_t len = 0;
      // Returns null with the exception set for a str with no UTF-8 form, such as one holding a
      // lone surrogate.
      const char* text = PyUnicode_AsUTF8AndSize(arg[1], &len);
      if (!text) return nullptr;
      std::string_view s(text, static_cast<std::size_t>(len));
      if (s == "tanh") {
        fn = UnaryFn::GeluTanh;
      } else if (s != "none") {
        PyErr_Format(PyExc_ValueError, "approximate must be 'none' or 'tanh', not %R", arg[1]);
        add_arg_note("approximate");
        return nullptr;
      }
    }
    return wrap(Tensor::apply(*t, fn));
  });
}

template <auto F>
constexpr PyCFunction entry() {
  // The cast through a generic function pointer turns any fast-call entry above into the
  // PyCFunction type a PyMethodDef holds; METH_FASTCALL | METH_KEYWORDS makes the interpreter call
  // it with its real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace

// The null record must stay last: mod.cpp counts entries up to it when registering these
// functions.
PyMethodDef kUnaryDefs[] = {
    {"relu", entry<call<UnaryFn::Relu>>(), METH_FASTCALL | METH_KEYWORDS,
     "relu(py_tensor)\n--\n\n"},
    {"sigmoid", entry<call<UnaryFn::Sigmoid>>(), METH_FASTCALL | METH_KEYWORDS,
     "sigmoid(py_tensor)\n--\n\n"},
    {"tanh", entry<call<UnaryFn::Tanh>>(), METH_FASTCALL | METH_KEYWORDS,
     "tanh(py_tensor)\n--\n\n"},
    {"gelu", entry<gelu>(), METH_FASTCALL | METH_KEYWORDS,
     "gelu(py_tensor, approximate='none')\n--\n\n"},
    {"silu", entry<call<UnaryFn::Silu>>(), METH_FASTCALL | METH_KEYWORDS,
     "silu(py_tensor)\n--\n\n"},
    {"softplus", entry<softplus>(), METH_FASTCALL | METH_KEYWORDS,
     "softplus(py_tensor, beta=1.0, threshold=20.0)\n--\n\n"},
    {"leaky_relu", entry<leaky_relu>(), METH_FASTCALL | METH_KEYWORDS,
     "leaky_relu(py_tensor, negative_slope=0.01)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::nn::functional
