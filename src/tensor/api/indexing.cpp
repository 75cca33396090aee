// t[key], len(t) and iteration over the first axis.
//
// Tensor fills the mapping slots (subscript and length) and tp_iter, not the sequence slots: a
// sequence would be accepted wherever a sequence of integers is (reshape's shape argument, for
// one), and `in` would go through indexing rather than through iteration.
#include <limits>
#include <string>

#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "util/numpy.hpp"

namespace norva::api {

namespace {

using engine::cpu::IndexBound;
using engine::cpu::IndexItem;
using engine::cpu::IndexKey;
using engine::cpu::kFarBound;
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

// A slice's start, stop or step as an exact integer, clamped into [-kFarBound, kFarBound] (no
// extent reaches beyond, so the clamp changes no position): None gives `missing`, anything else
// converts through __index__ as in Python's own slices. False with the exception set.
bool slice_value(PyObject* v, IndexBound missing, IndexBound& out) {
  if (v == Py_None) {
    out = missing;
    return true;
  }
  if (!PyIndex_Check(v)) {
    PyErr_SetString(PyExc_TypeError,
                    "slice indices must be integers or None or have an __index__ method");
    return false;
  }
  PyRef i = PyRef::steal(PyNumber_Index(v));
  if (!i) return false;
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
  if (small == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    out = small;
    return true;
  }
  // Beyond a long long: the magnitude as an unsigned long long, or beyond that too.
  PyRef magnitude = overflow < 0 ? PyRef::steal(PyNumber_Negative(i.get())) : std::move(i);
  if (!magnitude) return false;
  unsigned long long m = PyLong_AsUnsignedLongLong(magnitude.get());
  IndexBound value = m;
  if (m == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    value = kFarBound;
  }
  out = overflow < 0 ? -value : value;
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
    // Read exactly, not through PySlice_Unpack, which clamps to the machine word: an omitted stop
    // must reach the end of an axis of 2^63 or more.
    auto* sl = reinterpret_cast<PySliceObject*>(o);
    IndexBound start, stop, step;
    if (!slice_value(sl->step, 1, step)) return false;
    if (step == 0) {
      PyErr_SetString(PyExc_ValueError, "slice step cannot be zero");
      return false;
    }
    if (!slice_value(sl->start, step < 0 ? kFarBound : -kFarBound, start) ||
        !slice_value(sl->stop, step < 0 ? -kFarBound : kFarBound, stop))
      return false;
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

// Iteration: a[0], a[1], ... over the first axis (of any extent).
struct TensorIterator {
  PyObject_HEAD PyObject* tensor;
  std::size_t next;
  std::size_t length;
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
    if (it->next > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
      // Rows beyond the machine word, of an axis that only a tensor without elements has.
      PyErr_SetString(PyExc_OverflowError,
                      "iteration beyond row 9223372036854775807 of a tensor without elements");
      return nullptr;
    }
    IndexKey key;
    key.items.push_back({Kind::Int, static_cast<IndexBound>(it->next++)});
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

// The first extent; one beyond the largest length Python has (2^63 - 1, possible only for a
// tensor without elements) raises OverflowError, as len() of such a range does.
Py_ssize_t tensor_length(PyObject* self) {
  const auto& shape = tensor_of(self).cpu().shape();
  if (shape.empty()) {
    PyErr_SetString(PyExc_TypeError, "len() of a 0-d tensor");
    return -1;
  }
  if (shape[0] > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
    std::string s = engine::cpu::shape_str(shape);
    PyErr_Format(PyExc_OverflowError,
                 "len() of a tensor of shape %s: its first extent exceeds the largest length "
                 "Python can express (%zd)",
                 s.c_str(), PY_SSIZE_T_MAX);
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
    it->length = shape[0];
    return reinterpret_cast<PyObject*>(it);
  });
}

}  // namespace norva::api
