// Properties and shape methods of Tensor.
#include <algorithm>

#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

namespace {

template <class V>
PyObject* int_list(const V& values, bool is_signed) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = is_signed ? PyLong_FromSsize_t(static_cast<Py_ssize_t>(values[i]))
                            : PyLong_FromSize_t(static_cast<std::size_t>(values[i]));
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// Converts one extent and appends it; false with the exception (and its note) set on failure.
bool append_extent(engine::cpu::Shape& shape, PyObject* item, const char* name) {
  auto v = to_size(item, name);
  if (!v) return false;
  shape.push_back(*v);
  return true;
}

}  // namespace

// A shape argument: a sequence (not a str) of non-negative integers, or an object registered as
// an abstract sequence, which is read by iteration when it offers no item access.
//
// The shape grows with the items actually read. Only a list or tuple, whose length is the number
// of items it holds, sizes the shape in advance; any other object reports a length of its own
// choosing, so at most a few extents are set aside for it, and a length beyond what any address
// space could hold as a shape is a MemoryError before anything is read.
std::optional<engine::cpu::Shape> to_shape(PyObject* o) {
  using engine::cpu::Shape;
  const char* name = "shape";
  const bool indexed = PySequence_Check(o);
  if (PyUnicode_Check(o) || !(indexed || PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_SEQUENCE))) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'",
                 Py_TYPE(o)->tp_name);
    add_arg_note(name);
    return std::nullopt;
  }
  Shape shape;
  if (!indexed) {
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    if (!it) {
      add_arg_note(name);
      return std::nullopt;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(it.get())))
      if (!append_extent(shape, item.get(), name)) return std::nullopt;
    if (PyErr_Occurred()) {
      add_arg_note(name);
      return std::nullopt;
    }
    return shape;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    add_arg_note(name);
    return std::nullopt;
  }
  const auto count = static_cast<std::size_t>(n);
  if (count > Shape::max_size()) {
    PyErr_NoMemory();
    add_arg_note(name);
    return std::nullopt;
  }
  constexpr std::size_t kUntrustedReserve = 64;
  shape.reserve(PyList_CheckExact(o) || PyTuple_CheckExact(o) ? count
                                                              : std::min(count, kUntrustedReserve));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(o, i));
    if (!item) {
      add_arg_note(name);
      return std::nullopt;
    }
    if (!append_extent(shape, item.get(), name)) return std::nullopt;
  }
  return shape;
}

PyObject* tensor_shape(PyObject* self, void*) {
  return guard([&] { return int_list(tensor_of(self).cpu().shape(), false); });
}
PyObject* tensor_ndim(PyObject* self, void*) {
  return PyLong_FromSize_t(tensor_of(self).cpu().ndim());
}
PyObject* tensor_strides(PyObject* self, void*) {
  return guard([&] { return int_list(tensor_of(self).cpu().strides(), true); });
}
PyObject* tensor_dtype(PyObject* self, void*) {
  auto name = engine::cpu::storage::dtype_lower_name(tensor_of(self).cpu().dtype());
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}
PyObject* tensor_device(PyObject*, void*) {
  return PyUnicode_FromString("cpu");
}
PyObject* tensor_requires_grad(PyObject* self, void*) {
  return PyBool_FromLong(tensor_of(self).requires_grad);
}

PyObject* tensor_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_args("reshape", args, nargs, kwnames, {"shape"}, arg)) return nullptr;
    auto shape = to_shape(arg[0]);
    if (!shape) return nullptr;
    return wrap(Tensor::reshape(tensor_of(self), *shape));
  });
}

PyObject* tensor_transpose(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("transpose", args, nargs, kwnames, {"dim0", "dim1"}, arg)) return nullptr;
    auto d0 = to_size(arg[0], "dim0");
    if (!d0) return nullptr;
    auto d1 = to_size(arg[1], "dim1");
    if (!d1) return nullptr;
    return wrap(Tensor::transpose(tensor_of(self), *d0, *d1));
  });
}

PyObject* tensor_zeros_like(PyObject* self, PyObject*) {
  return guard([&] { return wrap(Tensor::zeros_like(tensor_of(self))); });
}
PyObject* tensor_ones_like(PyObject* self, PyObject*) {
  return guard([&] { return wrap(Tensor::ones_like(tensor_of(self))); });
}

}  // namespace norva::api
