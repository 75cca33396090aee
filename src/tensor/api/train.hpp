// The private submodule norva_core._train (parameters and optimizer updates).
#pragma once

#include <Python.h>

#include "tensor/core/tensor.hpp"

namespace norva::api {

// Builds norva_core._train and sets it on `parent`; -1 with an exception set on failure.
int init_train_submodule(PyObject* parent);

// The gradient in a parameter's sink as a new NumPy array (binary32), or None.
PyObject* parameter_grad(const tensor::Tensor& t);

}  // namespace norva::api
