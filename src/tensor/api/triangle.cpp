// Tensor.triu(k=0) and Tensor.tril(k=0): the triangles of the last two axes.
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

namespace {

// Shared body of Tensor.triu and Tensor.tril: `upper` picks the triangle, and k, the diagonal
// offset, is 0 unless given.
PyObject* triangle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   bool upper) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    // The method's own name goes to bind_args, so an argument error names triu or tril rather than
    // a shared name.
    if (!bind_args(upper ? "triu" : "tril", args, nargs, kwnames, {"k"}, arg, 0)) return nullptr;
    std::ptrdiff_t k = 0;
    if (arg[0]) {
      auto v = to_axis(arg[0], "k");
      if (!v) return nullptr;
      k = *v;
    }
    return wrap(Tensor::triangle(tensor_of(self), k, upper));
  });
}

}  // namespace

PyObject* tensor_triu(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return triangle(self, args, nargs, kwnames, true);
}
PyObject* tensor_tril(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return triangle(self, args, nargs, kwnames, false);
}

}  // namespace norva::api
