// The nn submodule tree: norva_core.nn.functional (relu, sigmoid, tanh, softmax, log_softmax,
// cross_entropy, mse_loss).
#pragma once

#include <Python.h>

#include <span>

namespace norva::nn {

// Builds nn and nn.functional and adds nn to `parent`; returns -1 with an exception set on
// failure.
int init_submodule(PyObject* parent);

// Appends `name` to the module's __all__ (creating it when absent), then sets the attribute.
// Steals nothing; returns -1 with an exception set on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value);

// Adds each function to `module` as a built-in function bound to the module itself (its
// __self__) and naming it as its module (__module__ is the module's name), as functions defined
// in a module are. Returns -1 with an exception set on failure.
int add_functions(PyObject* module, std::span<PyMethodDef* const> defs);

}  // namespace norva::nn
