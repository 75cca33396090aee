// Argument conversion shared by the functions of nn.functional.
#pragma once

#include <Python.h>

#include "tensor/api/binding.hpp"

namespace norva::nn::functional {

// The tensor an argument holds, or nullptr with TypeError "'<type>' object cannot be converted to
// 'Tensor'" and the note naming the argument.
inline const tensor::Tensor* tensor_arg(PyObject* o, const char* name) {
  if (api::is_tensor(o)) return &api::tensor_of(o);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Tensor'", Py_TYPE(o)->tp_name);
  api::add_arg_note(name);
  return nullptr;
}

}  // namespace norva::nn::functional
