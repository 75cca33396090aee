// nn.functional.conv1d and conv2d(input, weight, bias=None, stride=1, padding=0, dilation=1,
// groups=1); max_pool1d and max_pool2d(input, kernel_size, stride=None, padding=0).
#pragma once

#include <Python.h>

namespace norva::nn::functional {

extern PyMethodDef kConv1dDef;
extern PyMethodDef kConv2dDef;
extern PyMethodDef kMaxPool1dDef;
extern PyMethodDef kMaxPool2dDef;
extern PyMethodDef kAvgPool1dDef;
extern PyMethodDef kAvgPool2dDef;

}  // namespace norva::nn::functional
