// t[key], len(t) and iteration over the first axis.
//
// Tensor fills the mapping slots (subscript and length) and tp_iter, not the sequence slots: a
// sequence would be accepted wherever a sequence of integers is (reshape's shape argument, for
// one), and `in` would go through indexing rather than through iteration.
#include <limits>

#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "util/numpy.hpp"

namespace norva::api {

namespace {

using engine::cpu::IndexItem;
using engine::cpu::IndexKey;
using Kind = IndexItem::Kind;

PyObject* invalid_index() {
  PyErr_SetString(PyExc_IndexError,
                  "only integers, slices (`:`), ellipsis (`...`), None and one integer array or "
                  "list of integers are valid tensor indices");
  return nullptr;
}

bool refuse_mask() {
  PyErr_SetString(PyExc_TypeError,
                  "boolean masks are not supported as tensor indices; select with integer "
                  "positions instead (for example numpy.flatnonzero(mask))");
  return false;
}

// The integer array of an index entry (a NumPy array, list or tuple) into key.array; a 0-d array
// becomes an integer entry.
bool add_array(PyObject* o, IndexKey& key) {
  PyRef arr = PyRef::steal(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
  if (!arr) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  bool empty_list = !PyArray_Check(o) && PyArray_SIZE(a) == 0;
  if (PyArray_ISBOOL(a)) return refuse_mask();
  if (!PyArray_ISINTEGER(a) && !empty_list) {
    PyErr_SetString(PyExc_IndexError, "arrays used as tensor indices must be of integer type");
    return false;
  }
  if (PyArray_ISUNSIGNED(a) && PyArray_ITEMSIZE(a) == sizeof(npy_intp) && PyArray_SIZE(a) > 0) {
    // Values beyond the signed range would wrap in the cast below.
    PyRef big = PyRef::steal(PyObject_CallMethod(arr.get(), "max", nullptr));
    if (!big) return false;
    PyRef limit = PyRef::steal(PyLong_FromSsize_t(std::numeric_limits<Py_ssize_t>::max()));
    if (!limit) return false;
    int over = PyObject_RichCompareBool(big.get(), limit.get(), Py_GT);
    if (over < 0) return false;
    if (over) {
      PyErr_Format(PyExc_IndexError, "index %S is out of bounds for any axis", big.get());
      return false;
    }
  }
  PyRef cast = PyRef::steal(PyArray_FromAny(arr.get(), PyArray_DescrFromType(NPY_INTP), 0, 0,
                                            NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
  if (!cast) return false;
  auto* c = reinterpret_cast<PyArrayObject*>(cast.get());
  const auto* values = static_cast<const npy_intp*>(PyArray_DATA(c));
  if (PyArray_NDIM(c) == 0) {
    key.items.push_back({Kind::Int, static_cast<std::ptrdiff_t>(values[0])});
    return true;
  }
  for (const IndexItem& it : key.items)
    if (it.kind == Kind::Array) {
      PyErr_SetString(PyExc_TypeError,
                      "only one integer array or list of integers is supported in a tensor index");
      return false;
    }
  key.array.assign(values, values + PyArray_SIZE(c));
  key.array_shape = engine::cpu::Shape(reinterpret_cast<const std::size_t*>(PyArray_DIMS(c)),
                                       static_cast<std::size_t>(PyArray_NDIM(c)));
  key.items.push_back({Kind::Array});
  return true;
}

// One entry of an index; false with an exception set.
bool add_item(PyObject* o, IndexKey& key) {
  if (PyLong_CheckExact(o)) {
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_IndexError);
    if (v == -1 && PyErr_Occurred()) return false;
    key.items.push_back({Kind::Int, v});
    return true;
  }
  if (o == Py_None) {
    key.items.push_back({Kind::NewAxis});
    return true;
  }
  if (o == Py_Ellipsis) {
    key.items.push_back({Kind::Ellipsis});
    return true;
  }
  if (PySlice_Check(o)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(o, &start, &stop, &step) < 0) return false;
    key.items.push_back({Kind::Slice, start, stop, step});
    return true;
  }
  if (PyBool_Check(o) || PyArray_IsScalar(o, Bool)) return refuse_mask();
  if (is_tensor(o)) {
    PyErr_SetString(PyExc_TypeError,
                    "a Tensor cannot index a tensor (tensors hold no integers); use a NumPy "
                    "integer array or a list of integers");
    return false;
  }
  if (PyArray_Check(o) || PyList_Check(o) || PyTuple_Check(o)) return add_array(o, key);
  if (PyIndex_Check(o)) {
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_IndexError);
    if (v == -1 && PyErr_Occurred()) return false;
    key.items.push_back({Kind::Int, v});
    return true;
  }
  invalid_index();
  return false;
}

// Iteration: a[0], a[1], ... over the first axis.
struct TensorIterator {
  PyObject_HEAD PyObject* tensor;
  Py_ssize_t next;
  Py_ssize_t length;
};

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<TensorIterator*>(self)->tensor);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyObject* iterator_next(PyObject* self) {
  auto* it = reinterpret_cast<TensorIterator*>(self);
  if (!it->tensor || it->next >= it->length) {
    Py_CLEAR(it->tensor);
    return nullptr;  // exhausted: StopIteration without an exception set
  }
  return guard([&]() -> PyObject* {
    IndexKey key;
    key.items.push_back({Kind::Int, it->next++});
    return wrap(Tensor::index(tensor_of(it->tensor), key));
  });
}

PyType_Slot kIteratorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

PyType_Spec kIteratorSpec = {
    "norva.TensorIterator",
    sizeof(TensorIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kIteratorSlots,
};

}  // namespace

PyTypeObject* tensor_iterator_type() {
  // Created once, with the Tensor class (at module execution), and kept for the life of the
  // process.
  static PyTypeObject* const type =
      reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kIteratorSpec));
  return type;
}

PyObject* tensor_subscript(PyObject* self, PyObject* key_obj) {
  return guard([&]() -> PyObject* {
    IndexKey key;
    if (PyTuple_Check(key_obj)) {
      Py_ssize_t n = PyTuple_GET_SIZE(key_obj);
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!add_item(PyTuple_GET_ITEM(key_obj, i), key)) return nullptr;
    } else if (!add_item(key_obj, key)) {
      return nullptr;
    }
    return wrap(Tensor::index(tensor_of(self), key));
  });
}

Py_ssize_t tensor_length(PyObject* self) {
  const auto& shape = tensor_of(self).cpu().shape();
  if (shape.empty()) {
    PyErr_SetString(PyExc_TypeError, "len() of a 0-d tensor");
    return -1;
  }
  return static_cast<Py_ssize_t>(shape[0]);
}

PyObject* tensor_iter(PyObject* self) {
  return guard([&]() -> PyObject* {
    const auto& shape = tensor_of(self).cpu().shape();
    if (shape.empty()) {
      PyErr_SetString(PyExc_TypeError, "iteration over a 0-d tensor");
      return nullptr;
    }
    PyTypeObject* type = tensor_iterator_type();
    if (!type) return nullptr;
    auto* it = PyObject_New(TensorIterator, type);
    if (!it) return nullptr;
    it->tensor = Py_NewRef(self);
    it->next = 0;
    it->length = static_cast<Py_ssize_t>(shape[0]);
    return reinterpret_cast<PyObject*>(it);
  });
}

}  // namespace norva::api
