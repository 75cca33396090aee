/*
 * Builds the nn submodule and its functional child at import time and attaches them to a parent
 * module. Every attachment goes through add_to_module, which appends the name to the target's
 * __all__ before setting the attribute, so __all__ keeps insertion order. init_submodule collects
 * the one-operand definitions up to their null terminator and then the fixed list. add_functions
 * turns each of these into a built-in function of functional. Each step returns -1 with the Python
 * exception left set, and the first failure stops the build.
 */
#include "nn/mod.hpp"

#include <iterator>
#include <span>
#include <vector>

#include "nn/functional/conv.hpp"
#include "nn/functional/dropout.hpp"
#include "nn/functional/loss.hpp"
#include "nn/functional/norm.hpp"
#include "nn/functional/softmax.hpp"
#include "nn/functional/unary.hpp"
#include "util/pyref.hpp"

namespace norva::nn {

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is created, as an empty list; any other lookup failure is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

namespace {

// The functions of nn.functional after the one-operand ones, in the order of its __all__.
PyMethodDef* const kFunctional[] = {
    &functional::kSoftmaxDef,   &functional::kLogSoftmaxDef, &functional::kCrossEntropyDef,
    &functional::kMseLossDef,   &functional::kDropoutDef,    &functional::kLayerNormDef,
    &functional::kConv1dDef,    &functional::kConv2dDef,     &functional::kMaxPool1dDef,
    &functional::kMaxPool2dDef, &functional::kAvgPool1dDef,  &functional::kAvgPool2dDef,
};

}  // namespace

int add_functions(PyObject* module, std::span<PyMethodDef* const> defs) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef* def : defs) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, name.get()));
    if (!fn || add_to_module(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

int init_submodule(PyObject* parent) {
  PyRef nn = PyRef::steal(PyModule_New("nn"));
  if (!nn) return -1;
  PyRef functional = PyRef::steal(PyModule_New("functional"));
  if (!functional) return -1;
  std::size_t unary = 0;
  while (functional::kUnaryDefs[unary].ml_name) ++unary;
  std::vector<PyMethodDef*> defs;
  for (std::size_t i = 0; i < unary; ++i) defs.push_back(&functional::kUnaryDefs[i]);
  defs.insert(defs.end(), std::begin(kFunctional), std::end(kFunctional));
  if (add_functions(functional.get(), defs) < 0) return -1;
  if (add_to_module(nn.get(), "functional", functional.get()) < 0) return -1;
  // nn is attached to parent only after functional is complete, so a failure while building it
  // leaves parent untouched.
  return add_to_module(parent, "nn", nn.get());
}

}  // namespace norva::nn
