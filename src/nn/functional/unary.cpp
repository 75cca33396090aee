#include "nn/functional/unary.hpp"

#include "tensor/api/binding.hpp"

namespace norva::nn::functional {

namespace {

using engine::cpu::UnaryFn;

template <UnaryFn F>
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_args(unary_info(F).name, args, nargs, kwnames, {"py_tensor"}, arg)) return nullptr;
    if (!is_tensor(arg[0])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Tensor'",
                   Py_TYPE(arg[0])->tp_name);
      add_arg_note("py_tensor");
      return nullptr;
    }
    return wrap(Tensor::apply(tensor_of(arg[0]), F));
  });
}

template <UnaryFn F>
constexpr PyCFunction entry() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call<F>));
}

}  // namespace

PyMethodDef kUnaryDefs[] = {
    {"relu", entry<UnaryFn::Relu>(), METH_FASTCALL | METH_KEYWORDS, "relu(py_tensor)\n--\n\n"},
    {"sigmoid", entry<UnaryFn::Sigmoid>(), METH_FASTCALL | METH_KEYWORDS,
     "sigmoid(py_tensor)\n--\n\n"},
    {"tanh", entry<UnaryFn::Tanh>(), METH_FASTCALL | METH_KEYWORDS, "tanh(py_tensor)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::nn::functional
