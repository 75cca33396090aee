// astype(dtype): the tensor converted to another element type.
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

PyObject* tensor_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_args("astype", args, nargs, kwnames, {"dtype"}, arg)) return nullptr;
    // dtype is required; dtype_arg resolves it as the constructor does (None means float32) and
    // sets ValueError for names outside f32, f16, bf16 and bool.
    auto dtype = dtype_arg(arg[0]);
    if (!dtype) return nullptr;
    return wrap(Tensor::astype(tensor_of(self), *dtype));
  });
}

}  // namespace norva::api
