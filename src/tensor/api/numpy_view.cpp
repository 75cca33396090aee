// Zero-copy NumPy views of a tensor: __array__ (NumPy's array protocol), the string
// representation and tolist(), which all read the tensor's elements through such a view.
//
// A view is a read-only ndarray over the storage's own elements with the storage's strides. Its
// base object is a capsule that owns a handle to the storage, so the elements live as long as the
// view (or any array derived from it) does, whatever happens to the tensor. Since the base exposes
// no writable buffer, NumPy refuses to make the view writable again.
#include <string>

#include "engine/cpu/storage/numpy_dtype.hpp"
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "util/numpy.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::CpuStorage;

constexpr const char* kKeepAliveName = "norva.storage";

void release_storage(PyObject* capsule) {
  delete static_cast<tensor::StorageRef*>(PyCapsule_GetPointer(capsule, kKeepAliveName));
}

// `copy`: None (-1), or the truth value of the argument.
std::optional<int> copy_mode(PyObject* o) {
  if (!o || o == Py_None) return -1;
  int v = PyObject_IsTrue(o);
  if (v < 0) {
    add_arg_note("copy");
    return std::nullopt;
  }
  return v;
}

}  // namespace

bool numpy_can_hold(std::span<const std::size_t> shape, std::size_t itemsize) {
  if (shape.size() > static_cast<std::size_t>(NPY_MAXDIMS)) {
    PyErr_Format(PyExc_ValueError,
                 "Cannot make a NumPy array of a tensor with %zu axes: NumPy arrays have at most "
                 "%d dimensions",
                 shape.size(), static_cast<int>(NPY_MAXDIMS));
    return false;
  }
  // NumPy's dimensions are signed, and it refuses an array whose non-zero extents span more
  // bytes than its largest size.
  npy_intp bytes = static_cast<npy_intp>(itemsize);
  const char* broken = nullptr;
  for (std::size_t e : shape) {
    if (e > static_cast<std::size_t>(NPY_MAX_INTP)) {
      broken = "an extent exceeds NumPy's largest dimension";
      break;
    }
    if (e != 0 && __builtin_mul_overflow(bytes, static_cast<npy_intp>(e), &bytes))
      broken = "its non-zero extents span more bytes than NumPy's largest array";
  }
  if (!broken) return true;
  PyErr_Format(PyExc_ValueError, "Cannot make a NumPy array of shape %s: %s",
               engine::cpu::shape_str(shape).c_str(), broken);
  return false;
}

PyObject* numpy_view(const Tensor& t) {
  const CpuStorage& s = t.cpu();
  auto descr = engine::cpu::storage::numpy_descr(s.dtype());
  if (!descr) return raise(descr.error());
  auto* keep = new tensor::StorageRef(t.storage);
  PyRef base = PyRef::steal(PyCapsule_New(keep, kKeepAliveName, release_storage));
  if (!base) {
    delete keep;
    return nullptr;
  }
  return engine::cpu::storage::visit(s, [&](const auto& a) -> PyObject* {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if (!numpy_can_hold(a.shape(), sizeof(T))) return nullptr;
    const std::size_t nd = a.ndim();
    SmallVec<npy_intp, 8> dims(nd), strides(nd);
    for (std::size_t i = 0; i < nd; ++i) {
      dims[i] = static_cast<npy_intp>(a.shape()[i]);
      strides[i] = static_cast<npy_intp>(a.strides()[i] * static_cast<std::ptrdiff_t>(sizeof(T)));
    }
    auto* d = reinterpret_cast<PyArray_Descr*>(descr->release());  // stolen by NumPy
    // Flags 0: not writeable. NumPy derives contiguity and alignment from the strides.
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, d, static_cast<int>(nd), dims.data(),
                                         strides.data(), const_cast<T*>(a.data()), 0, nullptr);
    if (!arr) return nullptr;
    // Steals the base reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), base.release()) < 0) {
      Py_DECREF(arr);
      return nullptr;
    }
    return arr;
  });
}

// __array__(dtype=None, copy=None), with NumPy 2's meaning of `copy`: None shares the elements
// when no conversion is asked for, True always returns a new array, False never copies (a
// conversion then raises ValueError).
PyObject* tensor_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[2];
    if (!bind_args("__array__", args, nargs, kwnames, {"dtype", "copy"}, arg, 0)) return nullptr;
    PyArray_Descr* want = nullptr;
    if (arg[0] && arg[0] != Py_None && !PyArray_DescrConverter(arg[0], &want)) {
      add_arg_note("dtype");
      return nullptr;
    }
    PyRef want_ref = PyRef::steal(reinterpret_cast<PyObject*>(want));
    auto copy = copy_mode(arg[1]);
    if (!copy) return nullptr;
    PyRef view = PyRef::steal(numpy_view(tensor_of(self)));
    if (!view) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(view.get());
    if (want && !PyArray_EquivTypes(PyArray_DESCR(arr), want)) {
      if (*copy == 0) {
        auto name = engine::cpu::storage::dtype_name(tensor_of(self).cpu().dtype());
        PyErr_Format(PyExc_ValueError,
                     "Unable to avoid copy while creating an array as requested: the tensor "
                     "holds %.*s elements and %R needs a conversion.",
                     static_cast<int>(name.size()), name.data(), want_ref.get());
        return nullptr;
      }
      return PyArray_CastToType(arr, reinterpret_cast<PyArray_Descr*>(want_ref.release()), 0);
    }
    if (*copy == 1) return PyArray_NewCopy(arr, NPY_KEEPORDER);
    return view.release();
  });
}

// Tensor([[1., 2.],
//         [3., 4.]], dtype=f32, requires_grad=True)
// NumPy formats the values (summarised with ... beyond its print threshold, each element type in
// its own precision); the extras follow the way NumPy's own repr places them: the shape when the
// values do not show it (no elements, or summarised), the element type always, requires_grad
// when set; on the last line when they fit NumPy's line width, else on a line of their own.
PyObject* tensor_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const Tensor& t = tensor_of(self);
    PyRef view = PyRef::steal(numpy_view(t));
    if (!view) return nullptr;
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    PyRef options = PyRef::steal(PyObject_CallMethod(numpy.get(), "get_printoptions", nullptr));
    if (!options) return nullptr;
    auto option = [&](const char* key) -> std::optional<Py_ssize_t> {
      PyObject* v =
          PyDict_Check(options.get()) ? PyDict_GetItemString(options.get(), key) : nullptr;
      if (!v) {
        PyErr_Format(PyExc_RuntimeError, "numpy.get_printoptions() has no '%s'", key);
        return std::nullopt;
      }
      Py_ssize_t n = PyNumber_AsSsize_t(v, nullptr);  // saturates
      if (n == -1 && PyErr_Occurred()) return std::nullopt;
      return n;
    };
    auto linewidth = option("linewidth");
    if (!linewidth) return nullptr;
    auto threshold = option("threshold");
    if (!threshold) return nullptr;

    static constexpr char kPrefix[] = "Tensor(";
    constexpr Py_ssize_t kPrefixLen = sizeof(kPrefix) - 1;
    PyRef to_string = PyRef::steal(PyObject_GetAttrString(numpy.get(), "array2string"));
    if (!to_string) return nullptr;
    PyRef pos = PyRef::steal(PyTuple_Pack(1, view.get()));
    PyRef kw = PyRef::steal(
        Py_BuildValue("{s:s,s:s,s:s}", "separator", ", ", "prefix", kPrefix, "suffix", ")"));
    if (!pos || !kw) return nullptr;
    PyRef values = PyRef::steal(PyObject_Call(to_string.get(), pos.get(), kw.get()));
    if (!values) return nullptr;
    if (!PyUnicode_Check(values.get())) {
      PyErr_SetString(PyExc_TypeError, "numpy.array2string() did not return a str");
      return nullptr;
    }

    const auto& shape = t.cpu().shape();
    const std::size_t n = engine::cpu::numel(shape);
    std::string extras;
    const bool shape_shown = n > 0 ? true : (shape.size() == 1);
    if (!shape_shown || n > static_cast<std::size_t>(std::max<Py_ssize_t>(*threshold, 0)))
      extras += "shape=" + engine::cpu::shape_str(shape) + ", ";
    extras += "dtype=";
    extras += engine::cpu::storage::dtype_lower_name(t.cpu().dtype());
    if (t.requires_grad) extras += ", requires_grad=True";
    extras += ")";

    // Length of the last line of "Tensor(<values>,".
    Py_ssize_t len = PyUnicode_GetLength(values.get());
    Py_ssize_t newline = PyUnicode_FindChar(values.get(), '\n', 0, len, -1);
    if (newline == -2) return nullptr;
    Py_ssize_t last_line = (newline < 0 ? kPrefixLen + len : len - newline - 1) + 1;
    const bool wrap_extras = last_line + 1 + static_cast<Py_ssize_t>(extras.size()) > *linewidth;
    // A newline and the prefix's width in spaces, or one space.
    std::string spacer(wrap_extras ? kPrefixLen + 1 : 1, ' ');
    if (wrap_extras) spacer[0] = '\n';
    return PyUnicode_FromFormat("%s%U,%s%s", kPrefix, values.get(), spacer.c_str(), extras.c_str());
  });
}

// tolist(): nested lists of Python floats (bools for a Bool tensor); a zero-dimensional tensor
// gives the number itself.
PyObject* tensor_tolist(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    PyRef view = PyRef::steal(numpy_view(tensor_of(self)));
    if (!view) return nullptr;
    return PyArray_ToList(reinterpret_cast<PyArrayObject*>(view.get()));
  });
}

}  // namespace norva::api
