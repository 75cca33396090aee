// The constructor Tensor(data, dtype=None, device="cpu", requires_grad=False) and to_numpy().
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/storage/numpy_dtype.hpp"
#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "util/numpy.hpp"
#include <numpy/arrayscalars.h>

namespace norva::api {

namespace {

using engine::cpu::storage::CpuStorage;
using engine::cpu::storage::DType;

struct DTypeName {
  const char* accepted;
  const char* numpy_name;
  DType dtype;
};
// The first entry of each element type is its canonical name (the one the dtype property shows).
constexpr DTypeName kAccepted[] = {
    {"f32", "float32", DType::F32},    {"float32", "float32", DType::F32},
    {"f16", "float16", DType::F16},    {"float16", "float16", DType::F16},
    {"bf16", "bfloat16", DType::BF16}, {"bfloat16", "bfloat16", DType::BF16},
    {"bool", "bool", DType::Bool},
};

std::optional<bool> convert_requires_grad(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (PyArray_IsScalar(o, Bool)) return PyArrayScalar_VAL(o, Bool) != 0;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
  add_arg_note("requires_grad");
  return std::nullopt;
}

// The device, lower-cased with full Unicode rules, must be exactly "cpu".
bool check_device(PyObject* device) {
  if (PyUnicode_CompareWithASCIIString(device, "cpu") != 0) {
    // str.lower itself, not an override of a str subclass.
    PyRef lower = PyRef::steal(
        PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", device));
    if (!lower) return false;
    if (PyUnicode_CompareWithASCIIString(lower.get(), "cpu") != 0) {
      PyErr_SetString(PyExc_ValueError, "The device string is invalid or not supported.");
      return false;
    }
  }
  return true;
}

// The name numpy.dtype(obj).name gives a NumPy data type of one of the accepted element types
// (any byte order), read without calling into NumPy's Python code (which imports lazily, and so
// fails while the interpreter shuts down); null for any other object.
const char* accepted_descr_name(PyObject* obj) {
  if (!PyArray_DescrCheck(obj)) return nullptr;
  auto* d = reinterpret_cast<PyArray_Descr*>(obj);
  switch (d->type_num) {
    case NPY_FLOAT32:
      return "float32";
    case NPY_FLOAT16:
      return "float16";
    case NPY_BOOL:
      return "bool";
    default:
      break;
  }
  if (d->type_num < NPY_USERDEF) return nullptr;  // bfloat16 is a type registered with NumPy
  auto bf16 = bfloat16_descr();
  if (!bf16) return nullptr;  // no bfloat16 type registered: NumPy names the object
  return d->type_num == (*bf16)->type_num ? "bfloat16" : nullptr;
}

// The dtype argument as a name: None -> "float32"; a str -> its text; otherwise its __name__, or
// when it has none (AttributeError) numpy.dtype(obj).name. Any other failure of the lookups (a
// __name__ that raises KeyboardInterrupt, numpy.dtype's TypeError for an object that is no data
// type) propagates as it is. `numpy_read` is set when the name is NumPy's reading of an object
// that is not itself a NumPy data type (b"f16" reads as "float128").
PyRef resolve_dtype_name(PyObject* dtype, bool& numpy_read) {
  numpy_read = false;
  if (!dtype || dtype == Py_None) return PyRef::steal(PyUnicode_FromString("float32"));
  if (PyUnicode_Check(dtype)) return PyRef::borrow(dtype);
  PyRef name = PyRef::steal(PyObject_GetAttrString(dtype, "__name__"));
  if (name) {
    if (!PyUnicode_Check(name.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'",
                   Py_TYPE(name.get())->tp_name);
      return {};
    }
    return name;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
  PyErr_Clear();
  if (const char* known = accepted_descr_name(dtype))
    return PyRef::steal(PyUnicode_FromString(known));
  PyRef descr = PyRef::steal(PyObject_CallOneArg(numpy_dtype_function(), dtype));
  if (!descr) return {};
  PyRef np_name = PyRef::steal(PyObject_GetAttrString(descr.get(), "name"));
  if (np_name && !PyUnicode_Check(np_name.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'",
                 Py_TYPE(np_name.get())->tp_name);
    return {};
  }
  numpy_read = !PyArray_DescrCheck(dtype);
  return np_name;
}

// True when `data` is a plain, aligned NumPy array already of the requested element type (native
// byte order): what numpy.array would return for it is an identical copy.
bool already_converted(PyObject* data, std::string_view numpy_name) {
  if (!PyArray_CheckExact(data)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(data);
  if (!(PyArray_FLAGS(arr) & NPY_ARRAY_ALIGNED)) return false;
  PyArray_Descr* have = PyArray_DESCR(arr);
  if (numpy_name == "bfloat16") {
    auto want = bfloat16_descr();
    return want && PyArray_EquivTypes(have, *want);
  }
  int type = numpy_name == "float32"   ? NPY_FLOAT32
             : numpy_name == "float16" ? NPY_FLOAT16
                                       : NPY_BOOL;
  return have->type_num == type && PyArray_ISNBO(have->byteorder);
}

// ---- 16-bit tensors from float32 and float64 data, converted by the engine ----
//
// numpy.array(data, dtype="float16" / "bfloat16") converts with NumPy's and ml_dtypes' scalar
// casts; the engine's NumPy-rule loops give the same bits several times faster. Before the
// constructor relies on that, it checks once per 16-bit type that the NumPy and ml_dtypes in use
// convert as those loops do, on inputs that tell conversion rules apart (NaN payloads of both
// widths, ties and near-ties at every kind of boundary, binary64 values that double rounding would
// change). Another library version with other rules keeps the constructor on numpy.array.

constexpr float kF32Probes[] = {1.0f,
                                -0.0f,
                                65504.0f,
                                65519.0f,
                                65520.0f,
                                -65520.0f,
                                0x1p-25f,
                                0x1.8p-24f,
                                0x1p-24f,
                                0x1.002p0f,
                                0x1.006p0f,
                                1.00390625f,
                                1.01171875f,
                                std::numeric_limits<float>::max(),
                                0x1.fep127f,
                                0x1p-130f,
                                0x1.8p-133f,
                                0x1p-149f,
                                0x1.7fp-128f,
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
constexpr std::uint32_t kF32NanProbes[] = {0x7F800001u, 0x7FC00000u, 0x7FA00000u, 0x7F802000u,
                                           0x7F801FFFu, 0xFFC00001u, 0x7FBFFFFFu, 0xFF812345u};
constexpr double kF64Probes[] = {1.0,
                                 -0.0,
                                 0x1.0028p0,
                                 0x1.0080000001p0,
                                 0x1.00bffffffffffp0,
                                 65519.99999,
                                 65520.0,
                                 0x1.0000000001p-25,
                                 0x1p-25,
                                 0x1.0000001p-134,
                                 0x1.8000001p-133,
                                 0x1p-1074,
                                 1e300,
                                 -1e300,
                                 0x1.feffffffffffp127,
                                 0x1.ffp127,
                                 0x1.fe00000001p127};
constexpr std::uint64_t kF64NanProbes[] = {0x7FF0000000000001u, 0x7FF8000000000000u,
                                           0x7FF4000000000000u, 0x7FF0002000000000u,
                                           0xFFF8000000000001u, 0x7FF7FFFFFFFFFFFFu};

// The float32 (or float64) probe array converted by numpy.array to `numpy_name` equals the
// engine's conversion, bit for bit.
template <class S, std::size_t N, std::size_t M, class Bits>
bool probe_matches(PyObject* numpy, const char* numpy_name, const S (&values)[N],
                   const Bits (&nans)[M], int kind) {
  npy_intp n = static_cast<npy_intp>(N + M);
  constexpr int kType = sizeof(S) == 4 ? NPY_FLOAT32 : NPY_FLOAT64;
  PyRef probe = PyRef::steal(PyArray_SimpleNew(1, &n, kType));
  if (!probe) return false;
  auto* in = static_cast<S*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(probe.get())));
  std::memcpy(in, values, sizeof values);
  std::memcpy(in + N, nans, sizeof nans);
  PyRef converted =
      PyRef::steal(PyObject_CallMethod(numpy, "array", "Os", probe.get(), numpy_name));
  if (!converted) return false;
  if (!PyArray_Check(converted.get())) return false;
  auto* out = reinterpret_cast<PyArrayObject*>(converted.get());
  if (PyArray_ITEMSIZE(out) != 2 || PyArray_SIZE(out) != n ||
      !(PyArray_FLAGS(out) & NPY_ARRAY_C_CONTIGUOUS))
    return false;
  std::uint16_t ours[N + M];
  const auto& t = engine::cpu::loops::table();
  if constexpr (sizeof(S) == 4)
    t.narrow_numpy[kind](in, ours, N + M);
  else
    t.narrow64_numpy[kind](in, ours, N + M);
  return std::memcmp(ours, PyArray_DATA(out), sizeof ours) == 0;
}

// Whether the constructor may convert float32 / float64 data to the 16-bit type `kind` (0 f16,
// 1 bf16) itself. Decided on first use; a failure of the check itself counts as a mismatch.
bool converts_like_numpy(PyObject* numpy, int kind, const char* numpy_name) {
  // 0: not yet known, 1: the same, 2: different. Computed without a lock (the check calls into
  // Python, which may switch threads); two threads that both compute it find the same answer.
  static std::atomic<int> state[2];
  int s = state[kind].load(std::memory_order_acquire);
  if (s == 0) {
    // Under numpy.errstate(all="ignore"): the probes overflow and underflow on purpose.
    bool same = false;
    PyRef kw = PyRef::steal(Py_BuildValue("{s:s}", "all", "ignore"));
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    PyRef errstate = PyRef::steal(PyObject_GetAttrString(numpy, "errstate"));
    PyRef quiet = kw && no_args && errstate
                      ? PyRef::steal(PyObject_Call(errstate.get(), no_args.get(), kw.get()))
                      : PyRef();
    PyRef entered =
        quiet ? PyRef::steal(PyObject_CallMethod(quiet.get(), "__enter__", nullptr)) : PyRef();
    if (entered) {
      same = probe_matches(numpy, numpy_name, kF32Probes, kF32NanProbes, kind) &&
             probe_matches(numpy, numpy_name, kF64Probes, kF64NanProbes, kind);
      if (PyErr_Occurred()) PyErr_Clear();
      PyRef exited = PyRef::steal(
          PyObject_CallMethod(quiet.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
      same = same && exited;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    s = same ? 1 : 2;
    state[kind].store(s, std::memory_order_release);
  }
  return s == 1;
}

// The accepted-name entry a dtype argument names; nullptr with the error set (ValueError for a
// name that is not accepted, the resolution's own error otherwise).
const DTypeName* accepted_dtype(PyObject* dtype) {
  bool numpy_read = false;
  PyRef name = resolve_dtype_name(dtype, numpy_read);
  if (!name) return nullptr;
  // Compared as text, so a name that has no UTF-8 form (a lone surrogate) is simply not accepted.
  for (const auto& e : kAccepted)
    if (PyUnicode_CompareWithASCIIString(name.get(), e.accepted) == 0) return &e;
  if (numpy_read)
    // The object the caller passed, and what NumPy made of it (b"f16" is NumPy's float128).
    PyErr_Format(PyExc_ValueError,
                 "Unsupported or invalid data type: %R (NumPy reads it as '%U'); use one of "
                 "'f32', 'f16', 'bf16', 'bool'",
                 dtype, name.get());
  else
    PyErr_Format(PyExc_ValueError, "Unsupported or invalid data type: '%U'", name.get());
  return nullptr;
}

// `data` converted by numpy.array to the entry's NumPy dtype and copied into a new storage;
// nullopt with the error set.
std::optional<CpuStorage> storage_of_data(PyObject* data, const DTypeName& entry) {
  // NumPy as looked up when the module was loaded: an import here would fail while the
  // interpreter shuts down.
  PyObject* numpy = numpy_module();
  if (std::string_view(entry.numpy_name) == "bfloat16") {
    // NumPy knows the name only once a package has registered it.
    if (auto d = bfloat16_descr(); !d) {
      raise(d.error());
      return std::nullopt;
    }
  }
  const std::string_view np_name = entry.numpy_name;
  if (np_name == "float16" || np_name == "bfloat16") {
    const int kind = np_name == "float16" ? 0 : 1;
    if (converts_like_numpy(numpy, kind, entry.numpy_name)) {
      auto direct = CpuStorage::from_numpy_converted(data, kind == 0 ? DType::F16 : DType::BF16);
      if (direct) return direct;
    }
  }
  PyRef array;
  if (already_converted(data, entry.numpy_name)) {
    // numpy.array would only make an identical copy that the storage then copies again.
    array = PyRef::borrow(data);
  } else {
    PyRef kw = PyRef::steal(Py_BuildValue("{s:s}", "dtype", entry.numpy_name));
    if (!kw) return std::nullopt;
    PyRef pos = PyRef::steal(PyTuple_Pack(1, data));
    if (!pos) return std::nullopt;
    array = PyRef::steal(PyObject_Call(numpy_array_function(), pos.get(), kw.get()));
    if (!array) return std::nullopt;
  }
  auto storage = CpuStorage::from_numpy(array.get(), entry.accepted);
  if (!storage) {
    raise(storage.error());
    return std::nullopt;
  }
  return std::move(*storage);
}

PyObject* construct(PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"data", "dtype", "device", "requires_grad", nullptr};
  PyObject *data = nullptr, *dtype = nullptr, *device = nullptr, *rg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO:Tensor", const_cast<char**>(kwlist), &data,
                                   &dtype, &device, &rg))
    return nullptr;
  if (device && !PyUnicode_Check(device)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'",
                 Py_TYPE(device)->tp_name);
    add_arg_note("device");
    return nullptr;
  }
  bool requires_grad = false;
  if (rg) {
    auto v = convert_requires_grad(rg);
    if (!v) return nullptr;
    requires_grad = *v;
  }
  if (device && !check_device(device)) return nullptr;

  const DTypeName* entry = accepted_dtype(dtype);
  if (!entry) return nullptr;
  auto storage = storage_of_data(data, *entry);
  if (!storage) return nullptr;
  return wrap(Tensor::leaf(std::move(*storage), requires_grad));
}

template <class T>
PyObject* array_from(const engine::cpu::NdArray<T>& a, PyArray_Descr* descr) {
  using namespace engine::cpu;
  // Block copy for row- or column-major storages, keeping their strides; any other layout is
  // copied in logical row-major order.
  const NdArray<T>* src = &a;
  NdArray<T> packed;
  if (!is_row_major(a.shape(), a.strides()) && !is_col_major(a.shape(), a.strides())) {
    packed = numeric::ops::copy_to_row_major(a.view());
    src = &packed;
  }
  int nd = static_cast<int>(src->ndim());
  if (!numpy_can_hold(src->shape(), sizeof(T))) return nullptr;
  SmallVec<npy_intp, 8> dims(src->ndim()), strides(src->ndim());
  for (std::size_t i = 0; i < src->ndim(); ++i) {
    dims[i] = static_cast<npy_intp>(src->shape()[i]);
    strides[i] = static_cast<npy_intp>(src->strides()[i] * static_cast<std::ptrdiff_t>(sizeof(T)));
  }
  Py_INCREF(descr);  // PyArray_NewFromDescr steals it
  PyObject* out = PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims.data(), strides.data(),
                                       nullptr, 0, nullptr);
  if (!out) return nullptr;
  if (src->numel())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), src->data(),
                src->numel() * sizeof(T));
  return out;
}

}  // namespace

PyObject* storage_to_numpy(const CpuStorage& s) {
  auto descr = engine::cpu::storage::numpy_descr(s.dtype());
  if (!descr) return raise(descr.error());
  auto* d = reinterpret_cast<PyArray_Descr*>(descr->get());
  return engine::cpu::storage::visit(s, [&](const auto& a) { return array_from(a, d); });
}

std::optional<DType> dtype_arg(PyObject* dtype) {
  const DTypeName* entry = accepted_dtype(dtype);
  if (!entry) return std::nullopt;
  return entry->dtype;
}

std::optional<CpuStorage> storage_from_data(PyObject* data, DType dtype) {
  for (const auto& e : kAccepted)
    if (e.dtype == dtype) return storage_of_data(data, e);
  PyErr_SetString(internal_error_type(), "no accepted name for an element type");
  return std::nullopt;
}

PyObject* tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guard([&]() -> PyObject* {
    PyObject* made = construct(args, kwds);
    if (!made || type == tensor_type()) return made;
    // A subclass gets the constructed value in an object of its own type.
    PyRef t = PyRef::steal(made);
    return wrap_as(type, Tensor(tensor_of(t.get())));
  });
}

PyObject* tensor_to_numpy(PyObject* self, PyObject*) {
  return guard([&] { return storage_to_numpy(tensor_of(self).cpu()); });
}

}  // namespace norva::api
