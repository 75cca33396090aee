// nn.functional.softmax(t, axis=-1) and nn.functional.log_softmax(t, axis=-1).
#pragma once

#include <Python.h>

namespace norva::nn::functional {

extern PyMethodDef kSoftmaxDef;
extern PyMethodDef kLogSoftmaxDef;

}  // namespace norva::nn::functional
