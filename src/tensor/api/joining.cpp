// norva_core.concatenate(tensors, axis=0) and norva_core.stack(tensors, axis=0).
#include <vector>

#include "tensor/api/binding.hpp"
#include "tensor/api/module_functions.hpp"

namespace norva::api {

namespace {

using Join = Result<Tensor> (*)(std::span<const Tensor* const>, std::ptrdiff_t);

// Join is a template parameter, so concatenate and stack each get their own instantiation calling
// the engine function directly.
template <Join op>
PyObject* join(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* fname) {
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    // The spec "axis|dim" lets one slot receive the axis under either name. The docstrings show
    // dim as keyword-only.
    if (!bind_args(fname, args, nargs, kwnames, {"tensors", "axis|dim"}, arg, 1)) return nullptr;
    // The axis first: its conversion may run Python code (__index__), which must not change the
    // list once its tensors are taken.
    std::ptrdiff_t axis = 0;
    if (arg[1]) {
      auto a = to_axis(arg[1], "axis");
      if (!a) return nullptr;
      axis = *a;
    }
    PyObject* seq = arg[0];
    // Only a list or tuple is taken. Generators and other iterables are refused here, before any
    // item is read.
    if (!PyList_Check(seq) && !PyTuple_Check(seq)) {
      PyErr_Format(PyExc_TypeError, "%s() takes a list or tuple of tensors, not '%s'", fname,
                   Py_TYPE(seq)->tp_name);
      add_arg_note("tensors");
      return nullptr;
    }
    // Each item is held while the operation runs.
    PyRef fast = PyRef::steal(PySequence_Fast(seq, "tensors"));
    // For a list or tuple, PySequence_Fast returns the same object with a new reference, so the
    // container stays alive for the loop.
    if (!fast) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    // items owns a reference to each tensor, keeping the pointers in parts valid until op returns,
    // even if the list is changed meanwhile.
    std::vector<PyRef> items;
    std::vector<const Tensor*> parts;
    items.reserve(static_cast<std::size_t>(n));
    parts.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
      // The error names the first non-tensor by position, e.g. tensors[1] in [t, 3], and no tensor
      // is joined.
      if (!is_tensor(item)) {
        PyErr_Format(PyExc_TypeError, "%s(): tensors[%zd] is a '%s', not a Tensor", fname, i,
                     Py_TYPE(item)->tp_name);
        add_arg_note("tensors");
        return nullptr;
      }
      items.push_back(PyRef::borrow(item));
      parts.push_back(&tensor_of(item));
    }
    // An empty sequence reaches op with no parts. The engine decides what that gives.
    return wrap(op(parts, axis));
  });
}

PyObject* concatenate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return join<Tensor::concatenate>(args, nargs, kwnames, "concatenate");
}
PyObject* stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return join<Tensor::stack>(args, nargs, kwnames, "stack");
}

}  // namespace

// Both entries use the same fastcall convention and signature-docstring form as the factories,
// followed by the null entry that ends the table.
PyMethodDef kJoinDefs[] = {
    {"concatenate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(concatenate)),
     METH_FASTCALL | METH_KEYWORDS, "concatenate(tensors, axis=0, *, dim=None)\n--\n\n"},
    {"stack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stack)),
     METH_FASTCALL | METH_KEYWORDS, "stack(tensors, axis=0, *, dim=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::api
