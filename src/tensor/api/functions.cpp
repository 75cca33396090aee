// The one-operand functions as Tensor members: methods without arguments, unary minus, abs() and
// the power with a number.
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

using engine::cpu::UnaryFn;

PyObject* call_unary(PyObject* self, UnaryFn fn) {
  return guard([&] { return wrap(Tensor::apply(tensor_of(self), fn)); });
}

PyObject* nb_negative(PyObject* a) {
  return call_unary(a, UnaryFn::Neg);
}
PyObject* nb_absolute(PyObject* a) {
  return call_unary(a, UnaryFn::Abs);
}

// tensor ** number (the number rounded to binary32 like every number); a tensor exponent, a
// number raised to a tensor and the three-argument pow() are not supported. An exponent whose
// conversion fails other than by TypeError (OverflowError for an int beyond a double, whatever
// its __float__ raises) propagates that exception, as the other operators do.
PyObject* nb_power(PyObject* a, PyObject* b, PyObject* modulus) {
  return guard([&]() -> PyObject* {
    if (modulus != Py_None || !is_tensor(a) || is_tensor(b)) Py_RETURN_NOTIMPLEMENTED;
    if (auto p = number_as_f32(b)) return wrap(Tensor::apply(tensor_of(a), UnaryFn::Pow, *p));
    return decline_operand();
  });
}

}  // namespace norva::api
