// nn.functional.dropout(x, p=0.5, training=True).
#pragma once

#include <Python.h>

namespace norva::nn::functional {

extern PyMethodDef kDropoutDef;

}  // namespace norva::nn::functional
