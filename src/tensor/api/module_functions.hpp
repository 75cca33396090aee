// The module-level functions of norva_core (besides the Tensor class): joining tensors and
// making new ones.
#pragma once

#include <Python.h>

namespace norva::api {

// joining.cpp: concatenate, stack. factories.cpp: zeros, ones, full, arange, eye. Each array
// ends with a null entry.
extern PyMethodDef kJoinDefs[];
extern PyMethodDef kFactoryDefs[];

}  // namespace norva::api
