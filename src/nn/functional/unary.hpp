// nn.functional.relu, sigmoid and tanh: one-operand functions of a tensor argument `py_tensor`.
#pragma once

#include <Python.h>

namespace norva::nn::functional {

// The functions' method definitions, ending with a null entry.
extern PyMethodDef kUnaryDefs[];

}  // namespace norva::nn::functional
