// A tensor as a Python scalar: item(), float(), int(), the truth value, and the element count
// `size`.
//
// Only a tensor of exactly one element (of any shape) converts. Its truth value is its element's:
// non-zero (NaN included) is true. The truth value of any other tensor is ambiguous, as in NumPy
// and PyTorch: `if t == u:` must say whether it means any() or all().
#include <string>

#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::DType;

// The only element, or nullopt with `kind` raised.
std::optional<double> only_value(const Tensor& t, PyObject* kind) {
  if (auto v = t.cpu().only_value()) return v;
  std::string shape = engine::cpu::shape_str(t.cpu().shape());
  PyErr_Format(kind,
               "only a tensor with exactly one element can be converted to a Python scalar; this "
               "one has shape %s",
               shape.c_str());
  return std::nullopt;
}

}  // namespace

PyObject* tensor_item(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const Tensor& t = tensor_of(self);
    auto v = only_value(t, PyExc_ValueError);
    if (!v) return nullptr;
    if (t.cpu().dtype() == DType::Bool) return PyBool_FromLong(*v != 0.0);
    return PyFloat_FromDouble(*v);
  });
}

PyObject* nb_float(PyObject* self) {
  return guard([&]() -> PyObject* {
    auto v = only_value(tensor_of(self), PyExc_TypeError);
    if (!v) return nullptr;
    return PyFloat_FromDouble(*v);
  });
}

// Truncates toward zero like int(float): NaN raises ValueError, an infinity OverflowError.
PyObject* nb_int(PyObject* self) {
  return guard([&]() -> PyObject* {
    auto v = only_value(tensor_of(self), PyExc_TypeError);
    if (!v) return nullptr;
    return PyLong_FromDouble(*v);
  });
}

int nb_bool(PyObject* self) {
  return guard<int>(
      [&]() -> int {
        const Tensor& t = tensor_of(self);
        // NaN compares unequal to zero, so it is true.
        if (auto v = t.cpu().only_value()) return *v != 0.0;
        PyErr_SetString(PyExc_ValueError,
                        engine::cpu::numel(t.cpu().shape()) == 0
                            ? "The truth value of an empty tensor is ambiguous. Use any() or all()."
                            : "The truth value of a tensor with more than one element is "
                              "ambiguous. Use any() or all().");
        return -1;
      },
      -1);
}

PyObject* tensor_size(PyObject* self, void*) {
  return PyLong_FromSize_t(engine::cpu::numel(tensor_of(self).cpu().shape()));
}

}  // namespace norva::api
