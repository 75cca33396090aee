// The extension module norva_core: multi-phase initialisation.
#include <Python.h>

#include <vector>

#include "nn/mod.hpp"
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "tensor/api/random.hpp"
#include "tensor/api/train.hpp"
#include "tensor/api/module_functions.hpp"
#include "util/numpy.hpp"

namespace {

using norva::PyRef;

int exec_module(PyObject* module) {
  return norva::api::guard<int>(
      [&]() -> int {
        if (!PyModule_Check(module)) {
          PyErr_SetString(PyExc_TypeError, "norva_core must be executed on a module object");
          return -1;
        }
        if (!norva::init_numpy()) return -1;
        PyTypeObject* type = norva::api::tensor_type();
        if (!type) return -1;
        if (norva::nn::add_to_module(module, "Tensor", reinterpret_cast<PyObject*>(type)) < 0)
          return -1;
        if (norva::nn::init_submodule(module) < 0) return -1;
        if (norva::api::init_random_submodule(module) < 0) return -1;
        // What unpickling a tensor calls (internal; its name stays, since pickles refer to it).
        PyObject* rebuild = norva::api::rebuild_tensor_function();
        if (!rebuild || PyObject_SetAttrString(module, "_rebuild_tensor", rebuild) < 0) return -1;
        if (norva::api::init_train_submodule(module) < 0) return -1;
        // The module's functions, bound to the module like functions defined in it.
        std::vector<PyMethodDef*> defs = {&norva::api::kWhereDef, &norva::api::kMaximumDef,
                                          &norva::api::kMinimumDef};
        for (PyMethodDef* table : {norva::api::kJoinDefs, norva::api::kFactoryDefs})
          for (PyMethodDef* d = table; d->ml_name; ++d) defs.push_back(d);
        if (norva::nn::add_functions(module, defs) < 0) return -1;
        // The internal-error exception and the type of Tensor.no_grad()'s scopes are reachable
        // (to catch the one, to check for the other), but not part of the star-import surface.
        PyObject* internal = norva::api::internal_error_type();
        if (!internal) return -1;
        if (PyObject_SetAttrString(module, "InternalError", internal) < 0) return -1;
        PyTypeObject* no_grad = norva::api::no_grad_type();
        if (!no_grad) return -1;
        if (PyObject_SetAttrString(module, "NoGrad", reinterpret_cast<PyObject*>(no_grad)) < 0)
          return -1;
        // The package version, passed in by the build from pyproject.toml.
        return PyModule_AddStringConstant(module, "__version__", NORVA_VERSION);
      },
      -1);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "norva_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_norva_core() {
  return PyModuleDef_Init(&kModule);
}
