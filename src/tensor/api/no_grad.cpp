// The object Tensor.no_grad() returns: a context manager that switches recording off on the
// calling thread while it is in force, and a decorator that does so around every call of a
// function.
//
//   with Tensor.no_grad():            # entering raises the thread's pause depth, leaving lowers
//       prediction = model(x)         # it (also when the body raises)
//
//   @Tensor.no_grad()                 # the call of the decorator returns a NoGrad object that
//   def evaluate(x): ...              # holds the function and calls it inside a scope
//
// The object itself keeps no state of the scope: the depth belongs to the thread, so one object
// may be entered on several threads, or nested, and every exit undoes one enter of its thread.
#include <cstddef>

#include "autograd/grad_mode.hpp"
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace norva::api {

namespace {

struct PyNoGrad {
  PyObject_HEAD PyObject* func;  // the decorated function, or nullptr
  PyObject* dict;                // attributes copied from the function (functools.update_wrapper)
};

PyNoGrad* as_no_grad(PyObject* o) {
  return reinterpret_cast<PyNoGrad*>(o);
}

PyObject* new_no_grad(PyObject* func) {
  PyTypeObject* type = no_grad_type();
  if (!type) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  as_no_grad(o)->func = Py_XNewRef(func);
  as_no_grad(o)->dict = nullptr;
  return o;
}

int no_grad_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_no_grad(self)->func);
  Py_VISIT(as_no_grad(self)->dict);
  return 0;
}

int no_grad_clear(PyObject* self) {
  Py_CLEAR(as_no_grad(self)->func);
  Py_CLEAR(as_no_grad(self)->dict);
  return 0;
}

void no_grad_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  no_grad_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* no_grad_enter(PyObject*, PyObject*) {
  autograd::pause_recording();
  Py_RETURN_NONE;
}

PyObject* no_grad_exit(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  // Called with the exception (if any) of the body, which it never suppresses.
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "__exit__() takes 3 arguments but %zd were given", nargs);
    return nullptr;
  }
  if (!autograd::resume_recording()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Tensor.no_grad() was exited on a thread where it was not entered");
    return nullptr;
  }
  Py_RETURN_FALSE;
}

// As a decorator: one callable in, a NoGrad object that calls it out. As a decorated function:
// the call of the function inside a scope.
PyObject* no_grad_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    if (PyObject* func = as_no_grad(self)->func) {
      autograd::NoGradScope scope;
      return PyObject_Call(func, args, kwargs);
    }
    if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 1 ||
        !PyCallable_Check(PyTuple_GET_ITEM(args, 0))) {
      PyErr_SetString(PyExc_TypeError,
                      "Tensor.no_grad() as a decorator takes one callable, e.g. "
                      "@Tensor.no_grad() above a def");
      return nullptr;
    }
    PyObject* func = PyTuple_GET_ITEM(args, 0);
    PyRef wrapper = PyRef::steal(new_no_grad(func));
    if (!wrapper) return nullptr;
    PyRef functools = PyRef::steal(PyImport_ImportModule("functools"));
    if (!functools) return nullptr;
    PyRef done = PyRef::steal(
        PyObject_CallMethod(functools.get(), "update_wrapper", "OO", wrapper.get(), func));
    if (!done) return nullptr;
    return wrapper.release();
  });
}

// A decorated function placed in a class binds to the instance like a plain function.
PyObject* no_grad_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None || !as_no_grad(self)->func) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

#define NORVA_SIG(sig) sig "\n--\n\n"

PyMethodDef kNoGradMethods[] = {
    {"__enter__", no_grad_enter, METH_NOARGS, NORVA_SIG("__enter__($self)")},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_grad_exit)),
     METH_FASTCALL, NORVA_SIG("__exit__($self, exc_type, exc_value, traceback, /)")},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kNoGradMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(PyNoGrad, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kNoGradGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kNoGradSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("A scope in which operations on the calling thread record nothing; made by "
                       "Tensor.no_grad().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(no_grad_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(no_grad_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(no_grad_clear)},
    {Py_tp_call, reinterpret_cast<void*>(no_grad_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(no_grad_descr_get)},
    {Py_tp_methods, kNoGradMethods},
    {Py_tp_members, kNoGradMembers},
    {Py_tp_getset, kNoGradGetSet},
    {0, nullptr},
};

PyType_Spec kNoGradSpec = {
    "norva.NoGrad",
    sizeof(PyNoGrad),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kNoGradSlots,
};

}  // namespace

PyTypeObject* no_grad_type() {
  // Created once and kept for the life of the process, like the Tensor class.
  static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kNoGradSpec));
  return type;
}

PyObject* tensor_no_grad(PyObject*, PyObject*) {
  return guard([&] { return new_no_grad(nullptr); });
}

}  // namespace norva::api
