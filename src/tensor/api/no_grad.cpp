// The object Tensor.no_grad() returns: a context manager that switches recording off on the
// calling thread while it is in force, and a decorator that does so around every call of a
// function.
//
//   with Tensor.no_grad():            # entering raises the thread's pause depth, leaving lowers
//       prediction = model(x)         # it (also when the body raises)
//
//   @Tensor.no_grad()                 # the decorator returns an ordinary Python function that
//   def evaluate(x): ...              # calls the original inside a scope
//
// The object itself keeps no state of the scope: the depth belongs to the thread, so one object
// may be entered on several threads, or nested, and every exit undoes one enter of its thread.
//
// The decorated function is a plain function made by functools.wraps (so it pickles by reference
// to its module and qualified name, can be weakly referenced and binds as a method). A generator
// function gets a generator that runs each step of the original's body (every next(), send(),
// throw() and close()) inside a scope, and leaves its caller outside one between the steps.
#include "autograd/grad_mode.hpp"
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

namespace {

struct PyNoGrad {
  PyObject_HEAD
};

PyObject* new_no_grad() {
  PyTypeObject* type = no_grad_type();
  if (!type) return nullptr;
  return type->tp_alloc(type, 0);
}

void no_grad_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Python source of the decorator: wrap(func, scope) returns the function that runs func inside
// `with scope:`. A generator function's body runs only while its generator is resumed, so its
// wrapper is a generator that resumes the original one step at a time, each step in a scope.
constexpr const char* kDecoratorSource = R"(
import functools
import inspect


def wrap(func, scope):
    if inspect.isgeneratorfunction(func):
        @functools.wraps(func)
        def generator_in_scope(*args, **kwargs):
            gen = func(*args, **kwargs)
            try:
                with scope:
                    sent = gen.send(None)
                while True:
                    try:
                        received = yield sent
                    except GeneratorExit:
                        with scope:
                            gen.close()
                        raise
                    except BaseException as e:
                        with scope:
                            sent = gen.throw(e)
                    else:
                        with scope:
                            sent = gen.send(received)
            except StopIteration as stop:
                return stop.value

        return generator_in_scope

    @functools.wraps(func)
    def in_scope(*args, **kwargs):
        with scope:
            return func(*args, **kwargs)

    return in_scope
)";

// The decorator's wrap() function, compiled once per process and kept for its life.
PyObject* decorator_wrap() {
  static PyObject* wrap = nullptr;
  if (wrap) return wrap;
  PyRef code = PyRef::steal(Py_CompileString(kDecoratorSource, "<norva no_grad>", Py_file_input));
  if (!code) return nullptr;
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
  PyRef done = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!done) return nullptr;
  PyObject* found = PyDict_GetItemString(globals.get(), "wrap");  // borrowed
  if (!found) {
    PyErr_SetString(internal_error_type(), "the no_grad decorator source defines no wrap()");
    return nullptr;
  }
  wrap = Py_NewRef(found);
  return wrap;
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

// As a decorator: one callable in, an ordinary function that calls it inside a scope out.
PyObject* no_grad_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 1 ||
        !PyCallable_Check(PyTuple_GET_ITEM(args, 0))) {
      PyErr_SetString(PyExc_TypeError,
                      "Tensor.no_grad() as a decorator takes one callable, e.g. "
                      "@Tensor.no_grad() above a def");
      return nullptr;
    }
    PyObject* wrap = decorator_wrap();
    if (!wrap) return nullptr;
    return PyObject_CallFunctionObjArgs(wrap, PyTuple_GET_ITEM(args, 0), self, nullptr);
  });
}

#define NORVA_SIG(sig) sig "\n--\n\n"

PyMethodDef kNoGradMethods[] = {
    {"__enter__", no_grad_enter, METH_NOARGS, NORVA_SIG("__enter__($self)")},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_grad_exit)),
     METH_FASTCALL, NORVA_SIG("__exit__($self, exc_type, exc_value, traceback, /)")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kNoGradSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("A scope in which operations on the calling thread record nothing; made by "
                       "Tensor.no_grad().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(no_grad_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(no_grad_call)},
    {Py_tp_methods, kNoGradMethods},
    {0, nullptr},
};

PyType_Spec kNoGradSpec = {
    "norva.NoGrad",
    sizeof(PyNoGrad),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kNoGradSlots,
};

}  // namespace

PyTypeObject* no_grad_type() {
  // Created once and kept for the life of the process, like the Tensor class.
  static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kNoGradSpec));
  return type;
}

PyObject* tensor_no_grad(PyObject*, PyObject*) {
  return guard([&] { return new_no_grad(); });
}

}  // namespace norva::api
