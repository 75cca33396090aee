// nn.functional.layer_norm(input, normalized_shape, weight=None, bias=None, eps=1e-05).
#pragma once

#include <Python.h>

namespace norva::nn::functional {

extern PyMethodDef kLayerNormDef;

}  // namespace norva::nn::functional
