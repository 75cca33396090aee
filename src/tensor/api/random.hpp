// The submodule norva_core.random: seed, normal and uniform over the library's generator.
#pragma once

#include <Python.h>

namespace norva::api {

// Builds the submodule and adds it to `parent`; -1 with an exception set on failure.
int init_random_submodule(PyObject* parent);

}  // namespace norva::api
