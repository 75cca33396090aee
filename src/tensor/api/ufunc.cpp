// NumPy's dispatch protocol for ufuncs: np.exp(t), np.maximum(t, u), np.add.reduce(t) and
// scipy.special.expit(t) on tensors run the tensor's own operation and return a tensor (recorded
// as the method would be).
//
// A ufunc reaches this method whenever a tensor is among its operands, and also when NumPy's own
// operators meet a tensor (np.ones(2) + t, np.float32(2) * t). Each ufunc that the library has is
// a row of kUfuncs, carried out through the tensor's own operators and methods; everything else
// is refused with a TypeError that names the ufunc and says what to write instead. NumPy arrays
// among the operands are refused too (the library never converts one silently; the operators
// refuse them the same way), while NumPy scalars and zero-dimensional arrays count as numbers.
#include <cstring>
#include <string>

#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "util/numpy.hpp"

namespace norva::api {

namespace {

// How a row is carried out.
enum class Kind {
  Binary,    // a two-operand operator; numbers on either side as the operator takes them
  Compare,   // a comparison; a number on the left swaps the comparison
  Unary,     // a one-operand slot (-t, abs(t), ~t)
  Method,    // a method of the tensor without arguments (t.exp())
  Function,  // a function of norva_core taking the operands in order (norva_core.maximum)
  Power,     // t ** number
};

struct Ufunc {
  const char* name;  // the ufunc's __name__
  Kind kind;
  binaryfunc binary;   // Binary
  int compare;         // Compare: Py_LT ...
  unaryfunc unary;     // Unary
  const char* target;  // Method, Function: the name called
  // reduce: the reduction method it maps onto (nullptr: none)
  const char* reduction;
};

// clang-format off
const Ufunc kUfuncs[] = {
    {"add",           Kind::Binary,   nb_add,             0,        nullptr,     nullptr,     "sum"},
    {"subtract",      Kind::Binary,   nb_subtract,        0,        nullptr,     nullptr,     nullptr},
    {"multiply",      Kind::Binary,   nb_multiply,        0,        nullptr,     nullptr,     nullptr},
    {"divide",        Kind::Binary,   nb_true_divide,     0,        nullptr,     nullptr,     nullptr},
    {"true_divide",   Kind::Binary,   nb_true_divide,     0,        nullptr,     nullptr,     nullptr},
    {"matmul",        Kind::Binary,   nb_matrix_multiply, 0,        nullptr,     nullptr,     nullptr},
    {"logical_and",   Kind::Binary,   nb_and,             0,        nullptr,     nullptr,     "all"},
    {"logical_or",    Kind::Binary,   nb_or,              0,        nullptr,     nullptr,     "any"},
    {"logical_xor",   Kind::Binary,   nb_xor,             0,        nullptr,     nullptr,     nullptr},
    {"bitwise_and",   Kind::Binary,   nb_and,             0,        nullptr,     nullptr,     nullptr},
    {"bitwise_or",    Kind::Binary,   nb_or,              0,        nullptr,     nullptr,     nullptr},
    {"bitwise_xor",   Kind::Binary,   nb_xor,             0,        nullptr,     nullptr,     nullptr},
    {"equal",         Kind::Compare,  nullptr,            Py_EQ,    nullptr,     nullptr,     nullptr},
    {"not_equal",     Kind::Compare,  nullptr,            Py_NE,    nullptr,     nullptr,     nullptr},
    {"less",          Kind::Compare,  nullptr,            Py_LT,    nullptr,     nullptr,     nullptr},
    {"less_equal",    Kind::Compare,  nullptr,            Py_LE,    nullptr,     nullptr,     nullptr},
    {"greater",       Kind::Compare,  nullptr,            Py_GT,    nullptr,     nullptr,     nullptr},
    {"greater_equal", Kind::Compare,  nullptr,            Py_GE,    nullptr,     nullptr,     nullptr},
    {"negative",      Kind::Unary,    nullptr,            0,        nb_negative, nullptr,     nullptr},
    {"absolute",      Kind::Unary,    nullptr,            0,        nb_absolute, nullptr,     nullptr},
    {"logical_not",   Kind::Unary,    nullptr,            0,        nb_invert,   nullptr,     nullptr},
    {"invert",        Kind::Unary,    nullptr,            0,        nb_invert,   nullptr,     nullptr},
    {"exp",           Kind::Method,   nullptr,            0,        nullptr,     "exp",       nullptr},
    {"log",           Kind::Method,   nullptr,            0,        nullptr,     "log",       nullptr},
    {"sqrt",          Kind::Method,   nullptr,            0,        nullptr,     "sqrt",      nullptr},
    {"tanh",          Kind::Method,   nullptr,            0,        nullptr,     "tanh",      nullptr},
    {"erf",           Kind::Method,   nullptr,            0,        nullptr,     "erf",       nullptr},
    {"expit",         Kind::Method,   nullptr,            0,        nullptr,     "sigmoid",   nullptr},
    {"maximum",       Kind::Function, nullptr,            0,        nullptr,     "maximum",   "max"},
    {"minimum",       Kind::Function, nullptr,            0,        nullptr,     "minimum",   "min"},
    {"power",         Kind::Power,    nullptr,            0,        nullptr,     nullptr,     nullptr},
};
// clang-format on

// The comparison that a op b means when written b op' a.
int swapped(int op) {
  switch (op) {
    case Py_LT:
      return Py_GT;
    case Py_LE:
      return Py_GE;
    case Py_GT:
      return Py_LT;
    case Py_GE:
      return Py_LE;
    default:
      return op;
  }
}

const Ufunc* find_ufunc(const char* name) {
  for (const Ufunc& u : kUfuncs)
    if (std::strcmp(u.name, name) == 0) return &u;
  return nullptr;
}

bool is_numpy_array(PyObject* o) {
  return PyArray_Check(o) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) > 0;
}

// An operand as the tensor operations take it: a tensor as it is, anything else as a Python
// float (so that NumPy scalars and zero-dimensional arrays meet the tensor's own operators rather
// than NumPy's, which would hand them back here). A bool stays a bool (the operators refuse it
// where they refuse True). Null with the conversion's error set.
PyRef operand(PyObject* o) {
  if (is_tensor(o) || PyBool_Check(o)) return PyRef::borrow(o);
  return PyRef::steal(PyNumber_Float(o));
}

PyObject* refuse(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

std::string spelled(const char* name) {
  return std::string("np.") + name;
}

// u.__call__(inputs) for a row of kUfuncs.
PyObject* call(const Ufunc& u, PyObject* inputs) {
  Py_ssize_t n = PyTuple_GET_SIZE(inputs);
  bool binary = u.kind == Kind::Binary || u.kind == Kind::Compare || u.kind == Kind::Function ||
                u.kind == Kind::Power;
  if (n != (binary ? 2 : 1))
    return refuse(spelled(u.name) + "() takes " + (binary ? "2" : "1") + " operand" +
                  (binary ? "s" : ""));
  PyRef a = operand(PyTuple_GET_ITEM(inputs, 0));
  if (!a) return nullptr;
  if (!binary) {
    if (!is_tensor(a.get())) return refuse(spelled(u.name) + "() of a number: use NumPy or math");
    if (u.kind == Kind::Unary) return u.unary(a.get());
    return PyObject_CallMethod(a.get(), u.target, nullptr);
  }
  PyRef b = operand(PyTuple_GET_ITEM(inputs, 1));
  if (!b) return nullptr;
  PyObject* x = a.get();
  PyObject* y = b.get();
  PyRef result;
  switch (u.kind) {
    case Kind::Binary:
      if (!is_tensor(x) && u.binary == nb_subtract)
        return refuse(
            "np.subtract(number, tensor): write -t + number (a number minus a tensor "
            "is not a tensor operation)");
      // The operator's own slot serves both orders where the operator has a reflected form.
      result = PyRef::steal(u.binary(x, y));
      break;
    case Kind::Compare:
      result = is_tensor(x) ? PyRef::steal(tensor_richcompare(x, y, u.compare))
                            : PyRef::steal(tensor_richcompare(y, x, swapped(u.compare)));
      break;
    case Kind::Power:
      if (!is_tensor(x))
        return refuse("np.power(number, tensor): the exponent of a tensor power is a number");
      result = PyRef::steal(nb_power(x, y, Py_None));
      break;
    case Kind::Function: {
      PyRef module = PyRef::steal(PyImport_ImportModule("norva_core"));
      if (!module) return nullptr;
      PyRef fn = PyRef::steal(PyObject_GetAttrString(module.get(), u.target));
      if (!fn) return nullptr;
      return PyObject_CallFunctionObjArgs(fn.get(), x, y, nullptr);
    }
    default:
      break;
  }
  if (result.get() == Py_NotImplemented)
    return refuse(spelled(u.name) + "() cannot combine '" + Py_TYPE(x)->tp_name + "' and '" +
                  Py_TYPE(y)->tp_name + "' (the tensor operation takes " +
                  (u.kind == Kind::Binary && u.binary == nb_matrix_multiply
                       ? "two tensors"
                       : "these operand types") +
                  " only)");
  return result.release();
}

// u.reduce(t, axis=0, keepdims=False) as the tensor's reduction.
PyObject* reduce(const Ufunc& u, PyObject* inputs, PyObject* kwargs) {
  if (!u.reduction || PyTuple_GET_SIZE(inputs) != 1 || !is_tensor(PyTuple_GET_ITEM(inputs, 0)))
    return refuse(spelled(u.name) + ".reduce is not supported for norva tensors; use np." + u.name +
                  ".reduce(np.asarray(t)) for a NumPy result outside the graph");
  PyObject* t = PyTuple_GET_ITEM(inputs, 0);
  PyRef axis = PyRef::steal(PyLong_FromLong(0));  // NumPy's default axis for reduce
  if (!axis) return nullptr;
  PyObject* keepdims = Py_False;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (PyUnicode_CompareWithASCIIString(key, "axis") == 0) {
        axis = PyRef::borrow(value);
      } else if (PyUnicode_CompareWithASCIIString(key, "keepdims") == 0) {
        keepdims = value;
      } else if (value != Py_None || PyUnicode_CompareWithASCIIString(key, "initial") == 0 ||
                 PyUnicode_CompareWithASCIIString(key, "where") == 0) {
        PyErr_Format(PyExc_TypeError,
                     "np.%s.reduce() with %U= is not supported for norva tensors; call "
                     "t.%s(axis=..., keepdims=...)",
                     u.name, key, u.reduction);
        return nullptr;
      }
    }
  }
  PyRef method = PyRef::steal(PyObject_GetAttrString(t, u.reduction));
  if (!method) return nullptr;
  PyRef args = PyRef::steal(PyTuple_Pack(2, axis.get(), keepdims));
  if (!args) return nullptr;
  return PyObject_Call(method.get(), args.get(), nullptr);
}

}  // namespace

PyObject* tensor_array_ufunc(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 2) return refuse("__array_ufunc__() takes the ufunc, the method name and the operands");
    PyObject* ufunc = PyTuple_GET_ITEM(args, 0);
    PyObject* method = PyTuple_GET_ITEM(args, 1);
    PyRef name_obj = PyRef::steal(PyObject_GetAttrString(ufunc, "__name__"));
    if (!name_obj) return nullptr;
    const char* name = PyUnicode_AsUTF8(name_obj.get());
    if (!name) return nullptr;
    const char* how = PyUnicode_Check(method) ? PyUnicode_AsUTF8(method) : nullptr;
    if (!how) return refuse("__array_ufunc__(): the method must be a str");
    PyRef inputs = PyRef::steal(PyTuple_GetSlice(args, 2, n));
    if (!inputs) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(inputs.get()); ++i) {
      if (is_numpy_array(PyTuple_GET_ITEM(inputs.get(), i)))
        return refuse(spelled(name) +
                      "() got a NumPy array and a norva Tensor: convert the array with "
                      "Tensor(a), or the tensor with np.asarray(t) for a NumPy result");
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0 && std::strcmp(how, "reduce") != 0) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (PyUnicode_CompareWithASCIIString(key, "out") == 0) {
          return refuse(spelled(name) +
                        "() with out= is not supported for norva tensors (a tensor never "
                        "changes): use the tensor it returns, t2 = " +
                        spelled(name) + "(...)");
        }
        PyErr_Format(PyExc_TypeError,
                     "%s() with %U= is not supported for norva tensors; call it without, or on "
                     "np.asarray(t) for a NumPy result",
                     spelled(name).c_str(), key);
        return nullptr;
      }
    }
    const Ufunc* u = find_ufunc(name);
    if (!u)
      return refuse(spelled(name) +
                    " is not supported for norva tensors; apply it to np.asarray(t) for a NumPy "
                    "result (outside the graph), or use the tensor operation of the same meaning");
    if (std::strcmp(how, "__call__") == 0) return call(*u, inputs.get());
    if (std::strcmp(how, "reduce") == 0) return reduce(*u, inputs.get(), kwargs);
    return refuse(spelled(name) + "." + how +
                  " is not supported for norva tensors; apply it to np.asarray(t) for a NumPy "
                  "result (outside the graph)");
  });
}

}  // namespace norva::api
