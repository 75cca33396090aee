/*
 * Exposes the library's random generator to Python as a submodule named random, with three
 * fast-call functions. seed turns its argument, through __index__, into an unsigned 64-bit value
 * and hands it to the CPU generator. normal and uniform share the template draw. It binds a shape,
 * two float parameters, a dtype and requires_grad, then calls a Tensor factory and wraps the
 * result. init_random_submodule builds the module and binds every table entry to it as a function.
 * Only after all of them are added does it attach the module to the parent, so a failure partway
 * leaves the parent without a random attribute.
 */
#include "tensor/api/random.hpp"

#include "nn/mod.hpp"
#include "tensor/api/binding.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::DType;

PyObject* seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    // A false return means bind_args has already set the exception, so it is passed on unchanged.
    if (!bind_args("seed", args, nargs, kwnames, {"n"}, arg)) return nullptr;
    // PyNumber_Index accepts int and objects with __index__ but refuses float, so seed(1.5) is a
    // TypeError carrying a note that names n.
    PyRef n = PyRef::steal(PyNumber_Index(arg[0]));
    if (!n) {
      add_arg_note("n");
      return nullptr;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
    // The cast gives 2**64-1, which is itself a valid seed, so only PyErr_Occurred tells an error
    // apart from that value. Negative numbers and numbers of 2**64 or more raise OverflowError
    // here. For example, seed(-1) and seed(2**64) both become the ValueError below, while any
    // other error passes through as it is.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "seed expects an integer in [0, 2**64), but got n=%R",
                   n.get());
      return nullptr;
    }
    engine::cpu::random::seed(v);
    Py_RETURN_NONE;
  });
}

using Draw = Result<Tensor> (*)(std::span<const std::size_t>, DType, float, float, bool);

// f(shape, a=0.0, b=1.0, dtype=None, *, requires_grad=False) for normal (mean, std) and uniform
// (low, high).
template <Draw op>
PyObject* draw(const char* fname, const char* a_name, const char* b_name, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[5];
    // As the signature comment above shows, shape is the only required argument and requires_grad
    // is not positional.
    if (!bind_args(fname, args, nargs, kwnames, {"shape", a_name, b_name, "dtype", "requires_grad"},
                   arg, 1, 4))
      return nullptr;
    auto shape = to_shape(arg[0]);
    if (!shape) return nullptr;
    // These defaults apply only when an argument is absent: normal((2, 3)) draws with mean 0 and
    // std 1, and uniform((4,)) draws between 0 and 1.
    float a = 0.0f, b = 1.0f;
    if (arg[1]) {
      auto v = to_f32(arg[1], a_name);
      if (!v) return nullptr;
      a = *v;
    }
    if (arg[2]) {
      auto v = to_f32(arg[2], b_name);
      if (!v) return nullptr;
      b = *v;
    }
    auto dtype = dtype_arg(arg[3]);
    // dtype_arg is not given the argument's name, unlike to_f32 and to_flag, so the note naming
    // dtype is added here.
    if (!dtype) {
      add_arg_note("dtype");
      return nullptr;
    }
    auto rg = to_flag(arg[4], "requires_grad");
    if (!rg) return nullptr;
    return wrap(op(*shape, *dtype, a, b, *rg));
  });
}

PyObject* normal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return draw<Tensor::normal>("normal", "mean", "std", args, nargs, kwnames);
}
PyObject* uniform(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return draw<Tensor::uniform>("uniform", "low", "high", args, nargs, kwnames);
}

template <auto F>
constexpr PyCFunction entry() {
  // The functions have the fast-call signature, not PyCFunction's. Passing through the generic
  // function pointer type void(*)() keeps the compiler from objecting to a direct cast. CPython
  // calls the function back with its real signature because of the METH_FASTCALL | METH_KEYWORDS
  // flags.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The "name(sig)\n--\n\n" form of each docstring is CPython's text-signature convention, which
// lets inspect.signature report these parameters. The table has no null sentinel because it is
// walked with a range-for rather than handed to the interpreter as a table.
PyMethodDef kRandomDefs[] = {
    {"seed", entry<seed>(), METH_FASTCALL | METH_KEYWORDS, "seed(n)\n--\n\n"},
    {"normal", entry<normal>(), METH_FASTCALL | METH_KEYWORDS,
     "normal(shape, mean=0.0, std=1.0, dtype=None, *, requires_grad=False)\n--\n\n"},
    {"uniform", entry<uniform>(), METH_FASTCALL | METH_KEYWORDS,
     "uniform(shape, low=0.0, high=1.0, dtype=None, *, requires_grad=False)\n--\n\n"},
};

}  // namespace

int init_random_submodule(PyObject* parent) {
  PyRef random = PyRef::steal(PyModule_New("random"));
  if (!random) return -1;
  // The module's name object becomes each function's __module__.
  PyRef name = PyRef::steal(PyModule_GetNameObject(random.get()));
  if (!name) return -1;
  for (PyMethodDef& def : kRandomDefs) {
    // Each function keeps a pointer to its PyMethodDef, which is why the table has static storage.
    // The module is bound as the self argument, which the functions ignore.
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, random.get(), name.get()));
    if (!fn || nn::add_to_module(random.get(), def.ml_name, fn.get()) < 0) return -1;
  }
  return nn::add_to_module(parent, "random", random.get());
}

}  // namespace norva::api
