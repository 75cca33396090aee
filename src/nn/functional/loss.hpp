// nn.functional.cross_entropy(logits, target) and nn.functional.mse_loss(prediction, target).
#pragma once

#include <Python.h>

namespace norva::nn::functional {

extern PyMethodDef kCrossEntropyDef;
extern PyMethodDef kMseLossDef;

}  // namespace norva::nn::functional
