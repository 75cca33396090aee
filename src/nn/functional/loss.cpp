#include "nn/functional/loss.hpp"

#include <cstring>
#include <memory>
#include <optional>

#include "nn/functional/args.hpp"
#include "util/numpy.hpp"

namespace norva::nn::functional {

namespace {

using engine::cpu::storage::ClassIndices;

// The refusal of a class index outside 0 .. classes - 1, naming the index as the caller wrote it
// (a Python int of any size, or an unsigned 64-bit element) rather than as it would wrap to a
// 64-bit signed integer.
std::nullptr_t index_out_of_range(PyObject* value, std::size_t classes) {
  PyErr_Format(PyExc_ValueError, "cross_entropy: class index %S is out of range for %zu classes",
               value, classes);
  return nullptr;
}

// A class index of `values` (an array of any integer type, or of Python objects) that no 64-bit
// signed integer holds (the first such object, or the largest unsigned element), or nullptr when
// they all fit; `failed` is set with an exception when the elements cannot be read. Such an index
// is out of range for any number of classes. `ints_only` is cleared when an object element is not a
// Python int (a bool is none), so the target is not a list of class indices at all.
PyRef beyond_int64(PyArrayObject* values, bool& ints_only, bool& failed) {
  ints_only = true;
  failed = false;
  const bool objects = PyArray_TYPE(values) == NPY_OBJECT;
  if (!objects) {
    // Only unsigned 64-bit elements can exceed the range; the largest one is named.
    if (!PyArray_ISUNSIGNED(values) || PyArray_ITEMSIZE(values) != 8 || PyArray_SIZE(values) == 0)
      return {};
    PyRef largest =
        PyRef::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(values), "max", nullptr));
    PyRef as_int = largest ? PyRef::steal(PyNumber_Index(largest.get())) : PyRef{};
    if (!as_int) {
      failed = true;
      return {};
    }
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
    return overflow ? as_int : PyRef{};
  }
  PyRef flat = PyRef::steal(PyArray_Ravel(values, NPY_CORDER));
  if (!flat) {
    failed = true;
    return {};
  }
  PyRef list = PyRef::steal(PyArray_ToList(reinterpret_cast<PyArrayObject*>(flat.get())));
  if (!list) {
    failed = true;
    return {};
  }
  const Py_ssize_t n = PyList_GET_SIZE(list.get());
  PyRef found;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(list.get(), i);
    if (!PyLong_Check(v) || PyBool_Check(v)) {
      ints_only = false;
      return {};
    }
    if (found) continue;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) found = PyRef::borrow(v);
  }
  return found;
}

// Class indices from anything NumPy turns into an integer array (an empty array of any type
// counts as no indices), also from Python ints that NumPy's inference turns into floats or
// objects ([2**63, 0] is float64 to NumPy). `classes` is the logits' class count, or nullopt for
// logits without a class axis (refused later).
std::shared_ptr<const ClassIndices> class_indices(PyObject* o, std::optional<std::size_t> classes) {
  const char* name = "target";
  PyRef any = PyRef::steal(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
  if (!any) {
    api::add_arg_note(name);
    return nullptr;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(any.get());
  PyRef exact = any;  // the array whose elements are checked against the 64-bit range
  if (!PyArray_ISINTEGER(a) && PyArray_SIZE(a) != 0 && !PyArray_Check(o)) {
    // A Python sequence: NumPy infers float64 or object for ints beyond int64; read it as
    // objects to see the ints themselves.
    PyRef objects =
        PyRef::steal(PyArray_FromAny(o, PyArray_DescrFromType(NPY_OBJECT), 0, 0, 0, nullptr));
    if (!objects) {
      api::add_arg_note(name);
      return nullptr;
    }
    exact = std::move(objects);
  }
  bool ints_only = true, failed = false;
  PyRef big = beyond_int64(reinterpret_cast<PyArrayObject*>(exact.get()), ints_only, failed);
  if (failed) {
    api::add_arg_note(name);
    return nullptr;
  }
  if (big) {
    if (classes) return index_out_of_range(big.get(), *classes);
    // Logits without a class axis: refused by the loss itself, whatever the indices are.
    return std::make_shared<ClassIndices>();
  }
  const bool integers = PyArray_ISINTEGER(a) || (exact.get() != any.get() && ints_only);
  if (!integers && PyArray_SIZE(a) != 0) {
    PyRef descr = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError,
                 "cross_entropy(): target must be class indices (an integer array or a list of "
                 "ints) or a Tensor of class probabilities, not an array of %S",
                 descr.get());
    api::add_arg_note(name);
    return nullptr;
  }
  PyRef ints = PyRef::steal(
      PyArray_FROMANY(exact.get(), NPY_INT64, 0, 0, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  if (!ints) {
    api::add_arg_note(name);
    return nullptr;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(ints.get());
  auto indices = std::make_shared<ClassIndices>();
  for (int i = 0; i < PyArray_NDIM(arr); ++i)
    indices->shape.push_back(static_cast<std::size_t>(PyArray_DIM(arr, i)));
  auto n = static_cast<std::size_t>(PyArray_SIZE(arr));
  indices->values.resize(n);
  if (n) std::memcpy(indices->values.data(), PyArray_DATA(arr), n * sizeof(std::int64_t));
  return indices;
}

PyObject* cross_entropy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("cross_entropy", args, nargs, kwnames, {"logits", "target"}, arg))
      return nullptr;
    const Tensor* logits = tensor_arg(arg[0], "logits");
    if (!logits) return nullptr;
    if (is_tensor(arg[1])) return wrap(Tensor::cross_entropy(*logits, tensor_of(arg[1])));
    std::optional<std::size_t> classes;
    if (logits->cpu().ndim() > 0) classes = logits->cpu().shape().back();
    auto indices = class_indices(arg[1], classes);
    if (!indices) return nullptr;
    return wrap(Tensor::cross_entropy(*logits, std::move(indices)));
  });
}

PyObject* mse_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace norva::api;
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("mse_loss", args, nargs, kwnames, {"prediction", "target"}, arg)) return nullptr;
    const Tensor* prediction = tensor_arg(arg[0], "prediction");
    if (!prediction) return nullptr;
    const Tensor* target = tensor_arg(arg[1], "target");
    if (!target) return nullptr;
    return wrap(Tensor::mse_loss(*prediction, *target));
  });
}

}  // namespace

PyMethodDef kCrossEntropyDef = {
    "cross_entropy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cross_entropy)),
    METH_FASTCALL | METH_KEYWORDS, "cross_entropy(logits, target)\n--\n\n"};
PyMethodDef kMseLossDef = {"mse_loss",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mse_loss)),
                           METH_FASTCALL | METH_KEYWORDS, "mse_loss(prediction, target)\n--\n\n"};

}  // namespace norva::nn::functional
