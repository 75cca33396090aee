// Pickling and copying of tensors: __reduce_ex__, __reduce__, __copy__, __deepcopy__ and the
// module-level function norva_core._rebuild_tensor that unpickling calls.
//
// A Tensor reduces to _rebuild_tensor(data, dtype, shape, requires_grad): its elements in row-major
// order as little-endian bytes (views and transposed tensors give their values, not their owner's
// memory), the element type's name ("f32", "f16", "bf16", "bool"), the shape as a tuple and the
// flag. The pickled form so names only norva_core and that function, nothing of NumPy and no
// private module path. Rebuilding makes a new leaf on the unpickling thread's tape when the flag
// is set: the graph a tensor was part of is never pickled.
//
// An instance of a subclass reduces to the subclass called as the constructor is,
// cls(values, dtype, "cpu", requires_grad) with its values as a plain tensor, and its __dict__ as
// the state; a subclass with another constructor overrides __reduce_ex__ (its __copy__ and
// __deepcopy__ then follow the override).
#include <bit>
#include <cstring>

#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::CpuStorage;
using engine::cpu::storage::DType;

static_assert(std::endian::native == std::endian::little,
              "the pickled form holds little-endian elements");

constexpr DType kDTypes[] = {DType::F32, DType::F16, DType::BF16, DType::Bool};

// A Tensor itself, not an instance of a subclass (those reduce and copy through __reduce_ex__).
bool is_exact_tensor(PyObject* o) {
  return Py_TYPE(o) == tensor_type();
}

std::size_t element_size(DType d) {
  return d == DType::F32 ? 4 : d == DType::Bool ? 1 : 2;
}

PyObject* shape_tuple(std::span<const std::size_t> shape) {
  PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* v = PyLong_FromSize_t(shape[i]);
    if (!v) return nullptr;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), v);
  }
  return t.release();
}

// The elements in row-major order as bytes.
PyObject* row_major_bytes(const CpuStorage& s) {
  const std::size_t nbytes = s.numel() * element_size(s.dtype());
  if (engine::cpu::is_row_major(s.shape(), s.strides()))
    return PyBytes_FromStringAndSize(static_cast<const char*>(s.raw_data()),
                                     static_cast<Py_ssize_t>(nbytes));
  auto packed = CpuStorage::from_strided(s.dtype(), s.raw_data(), s.shape(), s.strides());
  if (!packed) return raise(packed.error());
  return PyBytes_FromStringAndSize(static_cast<const char*>(packed->raw_data()),
                                   static_cast<Py_ssize_t>(nbytes));
}

PyObject* reduce(PyObject* self) {
  const Tensor& t = tensor_of(self);
  const CpuStorage& s = t.cpu();
  PyRef dtype = PyRef::steal(PyUnicode_FromStringAndSize(
      engine::cpu::storage::dtype_lower_name(s.dtype()).data(),
      static_cast<Py_ssize_t>(engine::cpu::storage::dtype_lower_name(s.dtype()).size())));
  if (!dtype) return nullptr;
  PyObject* flag = t.requires_grad ? Py_True : Py_False;
  if (is_exact_tensor(self)) {
    PyRef data = PyRef::steal(row_major_bytes(s));
    if (!data) return nullptr;
    PyRef shape = PyRef::steal(shape_tuple(s.shape()));
    if (!shape) return nullptr;
    return Py_BuildValue("O(OOOO)", rebuild_tensor_function(), data.get(), dtype.get(), shape.get(),
                         flag);
  }
  PyRef values = PyRef::steal(wrap(Tensor::detach(t)));
  if (!values) return nullptr;
  PyRef state = PyRef::steal(PyObject_GenericGetDict(self, nullptr));
  if (!state) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    state = PyRef::borrow(Py_None);
  }
  return Py_BuildValue("O(OOsO)O", reinterpret_cast<PyObject*>(Py_TYPE(self)), values.get(),
                       dtype.get(), "cpu", flag, state.get());
}

// copy.copy / copy.deepcopy (memo non-null) of an object through its __reduce_ex__(4), as the copy
// module does it: the callable applied to the arguments, then the state (deep-copied for a deep
// copy) given to __setstate__ or merged into __dict__.
PyObject* copy_through_reduce(PyObject* self, PyObject* memo) {
  PyRef rv = PyRef::steal(PyObject_CallMethod(self, "__reduce_ex__", "i", 4));
  if (!rv) return nullptr;
  if (!PyTuple_Check(rv.get()) || PyTuple_GET_SIZE(rv.get()) < 2 ||
      !PyTuple_Check(PyTuple_GET_ITEM(rv.get(), 1))) {
    PyErr_SetString(PyExc_TypeError, "__reduce_ex__ must return a tuple (callable, args, ...)");
    return nullptr;
  }
  PyRef deepcopy;
  if (memo) {
    PyRef copy_module = PyRef::steal(PyImport_ImportModule("copy"));
    if (!copy_module) return nullptr;
    deepcopy = PyRef::steal(PyObject_GetAttrString(copy_module.get(), "deepcopy"));
    if (!deepcopy) return nullptr;
  }
  PyRef args = PyRef::borrow(PyTuple_GET_ITEM(rv.get(), 1));
  if (memo) {
    args = PyRef::steal(PyObject_CallFunctionObjArgs(deepcopy.get(), args.get(), memo, nullptr));
    if (!args) return nullptr;
  }
  PyRef y = PyRef::steal(PyObject_Call(PyTuple_GET_ITEM(rv.get(), 0), args.get(), nullptr));
  if (!y) return nullptr;
  if (memo) {
    PyRef id = PyRef::steal(PyLong_FromVoidPtr(self));
    if (!id || PyObject_SetItem(memo, id.get(), y.get()) < 0) return nullptr;
  }
  PyObject* state = PyTuple_GET_SIZE(rv.get()) > 2 ? PyTuple_GET_ITEM(rv.get(), 2) : Py_None;
  if (state != Py_None) {
    PyRef st = PyRef::borrow(state);
    if (memo) {
      st = PyRef::steal(PyObject_CallFunctionObjArgs(deepcopy.get(), state, memo, nullptr));
      if (!st) return nullptr;
    }
    PyRef setstate = PyRef::steal(PyObject_GetAttrString(y.get(), "__setstate__"));
    if (setstate) {
      PyRef done = PyRef::steal(PyObject_CallOneArg(setstate.get(), st.get()));
      if (!done) return nullptr;
    } else {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      PyRef dict = PyRef::steal(PyObject_GenericGetDict(y.get(), nullptr));
      if (!dict || PyDict_Update(dict.get(), st.get()) < 0) return nullptr;
    }
  }
  return y.release();
}

PyObject* rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[4];
    if (!bind_args("_rebuild_tensor", args, nargs, kwnames,
                   {"data", "dtype", "shape", "requires_grad"}, arg))
      return nullptr;
    if (!PyBytes_Check(arg[0])) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'",
                   Py_TYPE(arg[0])->tp_name);
      add_arg_note("data");
      return nullptr;
    }
    std::optional<DType> dtype;
    if (PyUnicode_Check(arg[1]))
      for (DType d : kDTypes)
        if (PyUnicode_CompareWithASCIIString(arg[1],
                                             engine::cpu::storage::dtype_lower_name(d).data()) == 0)
          dtype = d;
    if (!dtype) {
      PyErr_Format(PyExc_ValueError, "Unsupported or invalid data type: %R", arg[1]);
      return nullptr;
    }
    auto shape = to_shape(arg[2]);
    if (!shape) return nullptr;
    auto rg = to_flag(arg[3], "requires_grad");
    if (!rg) return nullptr;
    auto count = engine::cpu::checked_numel(*shape);
    const std::size_t width = element_size(*dtype);
    if (!count || static_cast<std::size_t>(PyBytes_GET_SIZE(arg[0])) / width != *count ||
        static_cast<std::size_t>(PyBytes_GET_SIZE(arg[0])) % width != 0) {
      PyErr_Format(PyExc_ValueError, "%zd bytes do not hold the elements of shape %s",
                   PyBytes_GET_SIZE(arg[0]), engine::cpu::shape_str(*shape).c_str());
      return nullptr;
    }
    auto strides = engine::cpu::row_major_strides(*shape);
    auto storage = CpuStorage::from_strided(*dtype, PyBytes_AS_STRING(arg[0]), *shape, strides);
    if (!storage) return raise(storage.error());
    return wrap(Tensor::leaf(std::move(*storage), *rg));
  });
}

PyMethodDef kRebuildDef = {
    "_rebuild_tensor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rebuild)),
    METH_FASTCALL | METH_KEYWORDS, "_rebuild_tensor(data, dtype, shape, requires_grad)\n--\n\n"};

PyObject* create_rebuild_function() {
  PyRef module_name = PyRef::steal(PyUnicode_FromString("norva_core"));
  if (!module_name) return nullptr;
  return PyCFunction_NewEx(&kRebuildDef, nullptr, module_name.get());
}

}  // namespace

PyObject* rebuild_tensor_function() {
  // Created once and kept for the life of the process: pickle checks that the module attribute is
  // this very object.
  static PyObject* const fn = create_rebuild_function();
  return fn;
}

PyObject* tensor_reduce_ex(PyObject* self, PyObject*) {
  return guard([&] { return reduce(self); });
}
PyObject* tensor_reduce(PyObject* self, PyObject*) {
  return guard([&] { return reduce(self); });
}

PyObject* tensor_copy(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    // Tensors never change: a shallow copy is another object for the same value (storage, node
    // and flag shared).
    if (is_exact_tensor(self)) return wrap(Tensor(tensor_of(self)));
    return copy_through_reduce(self, nullptr);
  });
}

PyObject* tensor_deepcopy(PyObject* self, PyObject* memo) {
  return guard([&]() -> PyObject* {
    if (!is_exact_tensor(self)) return copy_through_reduce(self, memo);
    // Its own copy of the elements, a new leaf of the calling thread's tape when the flag is set.
    const Tensor& t = tensor_of(self);
    return wrap(Tensor::leaf(t.cpu().clone(), t.requires_grad));
  });
}

}  // namespace norva::api
