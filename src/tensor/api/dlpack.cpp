// DLPack interchange in both directions. __dlpack__ and __dlpack_device__ hand a tensor's elements
// to another library without a copy (numpy.from_dlpack, torch.from_dlpack); the static
// Tensor.from_dlpack copies the elements of any CPU DLPack producer into a new tensor.
//
// An exported capsule owns a handle to the storage whose elements it shows, so they stay alive
// until the consumer calls the deleter, whatever happens to the tensor meanwhile. The deleter
// touches no Python object (the storage's reference count is atomic), so it may run on any thread,
// with or without the interpreter lock, even after the interpreter has finished.
#include <memory>
#include <string>
#include <vector>

#include "tensor/api/binding.hpp"
#include "tensor/api/members.hpp"
#include "util/dlpack.hpp"

namespace norva::api {

namespace {

using engine::cpu::storage::CpuStorage;
using engine::cpu::storage::DType;
using namespace norva::dlpack;

DLDataType dl_dtype(DType d) {
  switch (d) {
    case DType::F32:
      return {kDLFloat, 32, 1};
    case DType::F16:
      return {kDLFloat, 16, 1};
    case DType::BF16:
      return {kDLBfloat, 16, 1};
    case DType::Bool:
      return {kDLBool, 8, 1};
  }
  return {kDLFloat, 32, 1};
}

std::optional<DType> element_type_of(DLDataType t) {
  if (t.lanes != 1) return std::nullopt;
  if (t.code == kDLFloat && t.bits == 32) return DType::F32;
  if (t.code == kDLFloat && t.bits == 16) return DType::F16;
  if (t.code == kDLBfloat && t.bits == 16) return DType::BF16;
  if (t.code == kDLBool && t.bits == 8) return DType::Bool;
  return std::nullopt;
}

// "float64", "int8", "bool8", "complex64"; other type codes by number.
std::string describe(DLDataType t) {
  const char* base = nullptr;
  switch (t.code) {
    case kDLInt:
      base = "int";
      break;
    case kDLUInt:
      base = "uint";
      break;
    case kDLFloat:
      base = "float";
      break;
    case kDLBfloat:
      base = "bfloat";
      break;
    case kDLComplex:
      base = "complex";
      break;
    case kDLBool:
      base = "bool";
      break;
  }
  std::string name = base ? base + std::to_string(t.bits)
                          : "DLPack type code " + std::to_string(t.code) + " of " +
                                std::to_string(t.bits) + " bits";
  if (t.lanes != 1) name += " in vectors of " + std::to_string(t.lanes);
  return name;
}

// ---- export ----

// The payload of one capsule: the storage whose elements it shows (the tensor's own, or a
// private copy), the shape and strides the DLTensor points at, and the managed tensor itself.
template <class Managed>
struct Exported {
  tensor::StorageRef storage;
  std::vector<std::int64_t> extents;  // the shape, then the strides
  Managed managed{};
};

template <class Managed>
constexpr bool kVersioned = std::is_same_v<Managed, DLManagedTensorVersioned>;

template <class Managed>
constexpr const char* kName = kVersioned<Managed> ? kVersionedCapsuleName : kCapsuleName;

template <class Managed>
void delete_exported(Managed* self) {
  delete static_cast<Exported<Managed>*>(self->manager_ctx);
}

// Runs when the capsule goes. A consumer that took the tensor has renamed the capsule and calls
// the deleter itself; otherwise nobody took it and the capsule releases it.
template <class Managed>
void capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kName<Managed>)) return;
  auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, kName<Managed>));
  if (managed->deleter) managed->deleter(managed);
}

template <class Managed>
PyObject* export_capsule(tensor::StorageRef storage, std::uint64_t flags) {
  auto ex = std::make_unique<Exported<Managed>>();
  ex->storage = std::move(storage);
  const CpuStorage& s = ex->storage->cpu();
  const std::size_t nd = s.ndim();
  ex->extents.resize(2 * nd);
  for (std::size_t i = 0; i < nd; ++i) {
    ex->extents[i] = static_cast<std::int64_t>(s.shape()[i]);
    ex->extents[nd + i] = static_cast<std::int64_t>(s.strides()[i]);
  }
  DLTensor& dl = ex->managed.dl_tensor;
  // A tensor without elements hands over no address.
  dl.data = engine::cpu::numel(s.shape()) ? const_cast<void*>(s.raw_data()) : nullptr;
  dl.device = {kDLCPU, 0};
  dl.ndim = static_cast<std::int32_t>(nd);
  dl.dtype = dl_dtype(s.dtype());
  dl.shape = ex->extents.data();
  dl.strides = ex->extents.data() + nd;
  dl.byte_offset = 0;
  ex->managed.manager_ctx = ex.get();
  ex->managed.deleter = delete_exported<Managed>;
  if constexpr (kVersioned<Managed>) {
    ex->managed.version = {kMajorVersion, kMinorVersion};
    ex->managed.flags = flags;
  }
  PyObject* capsule = PyCapsule_New(&ex->managed, kName<Managed>, capsule_destructor<Managed>);
  if (!capsule) return nullptr;
  ex.release();  // the capsule (or the consumer that takes it) owns it now
  return capsule;
}

// Some consumers cannot take negative strides (a reversed view); they get a copy.
bool has_negative_stride(const CpuStorage& s) {
  for (std::size_t i = 0; i < s.ndim(); ++i)
    if (s.shape()[i] > 1 && s.strides()[i] < 0) return true;
  return false;
}

// A (device type, device id) pair.
std::optional<std::pair<long, long>> device_arg(PyObject* o, const char* name) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple (device type, device id), not '%s'", name,
                 Py_TYPE(o)->tp_name);
    return std::nullopt;
  }
  long type = PyLong_AsLong(PyTuple_GET_ITEM(o, 0));
  if (type == -1 && PyErr_Occurred()) return std::nullopt;
  long id = PyLong_AsLong(PyTuple_GET_ITEM(o, 1));
  if (id == -1 && PyErr_Occurred()) return std::nullopt;
  return std::pair{type, id};
}

// The major version of a max_version argument (major, minor).
std::optional<long> major_version_arg(PyObject* o) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_TypeError, "max_version must be None or a tuple (major, minor), not '%s'",
                 Py_TYPE(o)->tp_name);
    return std::nullopt;
  }
  long major = PyLong_AsLong(PyTuple_GET_ITEM(o, 0));
  if (major == -1 && PyErr_Occurred()) return std::nullopt;
  return major;
}

// ---- import ----

// Sets the exception being raised aside for its lifetime and raises it again at the end, so that
// code run meanwhile (a producer's deleter, which may call into Python) starts with none set and
// cannot lose it. An exception that code leaves behind is reported as unraisable: the one set
// aside is the caller's answer.
class PendingErrorKept {
 public:
  PendingErrorKept() {
#if PY_VERSION_HEX >= 0x030C0000
    kept_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
  }
  PendingErrorKept(const PendingErrorKept&) = delete;
  PendingErrorKept& operator=(const PendingErrorKept&) = delete;
  ~PendingErrorKept() {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
#if PY_VERSION_HEX >= 0x030C0000
    if (kept_) PyErr_SetRaisedException(kept_);
#else
    if (type_) PyErr_Restore(type_, value_, traceback_);
#endif
  }

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* kept_ = nullptr;  // owned until handed back to the interpreter
#else
  PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
#endif
};

// A managed tensor taken from a capsule: the capsule is renamed as used, and the producer's
// deleter runs when this goes (after the elements have been copied, or on any failure, with the
// failure's exception kept across the call).
class Taken {
 public:
  Taken() = default;
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() {
    if (!versioned_ && !legacy_) return;
    PendingErrorKept kept;
    if (versioned_ && versioned_->deleter) versioned_->deleter(versioned_);
    if (legacy_ && legacy_->deleter) legacy_->deleter(legacy_);
  }

  // False with an exception set when the capsule holds no unused DLPack tensor.
  bool take(PyObject* capsule) {
    if (PyCapsule_IsValid(capsule, kVersionedCapsuleName)) {
      auto* m = static_cast<DLManagedTensorVersioned*>(
          PyCapsule_GetPointer(capsule, kVersionedCapsuleName));
      if (!m || PyCapsule_SetName(capsule, kUsedVersionedCapsuleName) < 0) return false;
      versioned_ = m;
      return true;
    }
    if (PyCapsule_IsValid(capsule, kCapsuleName)) {
      auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
      if (!m || PyCapsule_SetName(capsule, kUsedCapsuleName) < 0) return false;
      legacy_ = m;
      return true;
    }
    PyErr_SetString(PyExc_ValueError,
                    "from_dlpack() needs an unused DLPack capsule (\"dltensor\" or "
                    "\"dltensor_versioned\"); a capsule can be consumed only once");
    return false;
  }

  const DLManagedTensorVersioned* versioned() const { return versioned_; }
  const DLTensor& tensor() const { return versioned_ ? versioned_->dl_tensor : legacy_->dl_tensor; }

 private:
  DLManagedTensorVersioned* versioned_ = nullptr;
  DLManagedTensor* legacy_ = nullptr;
};

// The capsule `obj` hands over: obj itself when it is a capsule, otherwise what its __dlpack__
// returns (asked for a versioned capsule first; a producer that does not know max_version is
// asked again without it). A producer whose __dlpack_device__ is not the CPU is refused.
PyRef producer_capsule(PyObject* obj) {
  if (PyCapsule_CheckExact(obj)) return PyRef::borrow(obj);
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, "__dlpack__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "from_dlpack() needs a DLPack producer (an object with __dlpack__) or a DLPack "
                 "capsule, not '%s'",
                 Py_TYPE(obj)->tp_name);
    return {};
  }
  PyRef device_method = PyRef::steal(PyObject_GetAttrString(obj, "__dlpack_device__"));
  if (device_method) {
    PyRef device = PyRef::steal(PyObject_CallNoArgs(device_method.get()));
    if (!device) return {};
    auto d = device_arg(device.get(), "__dlpack_device__()");
    if (!d) return {};
    if (d->first != kDLCPU) {
      PyErr_Format(PyExc_BufferError,
                   "from_dlpack() copies from the CPU only; the producer's data is on DLPack "
                   "device (%ld, %ld)",
                   d->first, d->second);
      return {};
    }
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    return {};
  }
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:(kk)}", "max_version",
                                            static_cast<unsigned long>(kMajorVersion),
                                            static_cast<unsigned long>(kMinorVersion)));
  if (!no_args || !kwargs) return {};
  PyRef capsule = PyRef::steal(PyObject_Call(method.get(), no_args.get(), kwargs.get()));
  if (!capsule && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
  }
  return capsule;
}

PyObject* import_tensor(const Taken& taken) {
  if (const auto* v = taken.versioned(); v && v->version.major != kMajorVersion) {
    PyErr_Format(PyExc_BufferError,
                 "from_dlpack() reads DLPack major version %u, not version %u.%u",
                 static_cast<unsigned>(kMajorVersion), static_cast<unsigned>(v->version.major),
                 static_cast<unsigned>(v->version.minor));
    return nullptr;
  }
  const DLTensor& dl = taken.tensor();
  if (dl.device.device_type != kDLCPU) {
    PyErr_Format(PyExc_BufferError,
                 "from_dlpack() copies from the CPU only; the data is on DLPack device (%d, %d)",
                 static_cast<int>(dl.device.device_type), static_cast<int>(dl.device.device_id));
    return nullptr;
  }
  auto dtype = element_type_of(dl.dtype);
  if (!dtype) {
    PyErr_Format(PyExc_TypeError,
                 "from_dlpack() takes float32, float16, bfloat16 and bool elements, not %s",
                 describe(dl.dtype).c_str());
    return nullptr;
  }
  if (dl.ndim < 0 || (dl.ndim > 0 && !dl.shape)) {
    PyErr_SetString(PyExc_BufferError, "from_dlpack(): the DLPack tensor has no valid shape");
    return nullptr;
  }
  const auto nd = static_cast<std::size_t>(dl.ndim);
  engine::cpu::Shape shape;
  shape.reserve(nd);
  for (std::size_t i = 0; i < nd; ++i) {
    if (dl.shape[i] < 0) {
      PyErr_Format(PyExc_BufferError, "from_dlpack(): the DLPack tensor has a negative extent %lld",
                   static_cast<long long>(dl.shape[i]));
      return nullptr;
    }
    shape.push_back(static_cast<std::size_t>(dl.shape[i]));
  }
  // No strides: row-major and compact.
  engine::cpu::Strides strides = engine::cpu::row_major_strides(shape);
  if (dl.strides)
    for (std::size_t i = 0; i < nd; ++i) strides[i] = static_cast<std::ptrdiff_t>(dl.strides[i]);
  auto count = engine::cpu::checked_numel(shape);
  if (!count)
    return raise(
        {ErrorKind::Value, "from_dlpack(): shape too large: " + engine::cpu::shape_str(shape)});
  if (*count > 0 && !dl.data) {
    PyErr_SetString(PyExc_BufferError, "from_dlpack(): the DLPack tensor has no data pointer");
    return nullptr;
  }
  const char* first = *count ? static_cast<const char*>(dl.data) + dl.byte_offset : nullptr;
  auto storage = CpuStorage::from_strided(*dtype, first, shape, strides);
  if (!storage) return raise(storage.error());
  return wrap(Tensor::leaf(std::move(*storage), false));
}

}  // namespace

// __dlpack__(*, stream=None, max_version=None, dl_device=None, copy=None). A consumer that knows
// DLPack 1 (max_version major >= 1) gets a versioned capsule flagged read-only (tensors never
// change, and neither may a consumer write to their elements); others get the legacy capsule,
// which has no such flag. A layout with negative strides is handed over as a copy (flagged as
// one), or refused with BufferError when copy=False.
PyObject* tensor_dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[4];
    if (!bind_args("__dlpack__", args, nargs, kwnames,
                   {"stream", "max_version", "dl_device", "copy"}, arg, 0, 0))
      return nullptr;
    if (arg[0] && arg[0] != Py_None) {
      PyErr_SetString(PyExc_ValueError, "stream must be None for a tensor on the CPU");
      add_arg_note("stream");
      return nullptr;
    }
    bool versioned = false;
    if (arg[1] && arg[1] != Py_None) {
      auto major = major_version_arg(arg[1]);
      if (!major) {
        add_arg_note("max_version");
        return nullptr;
      }
      versioned = *major >= static_cast<long>(kMajorVersion);
    }
    if (arg[2] && arg[2] != Py_None) {
      auto device = device_arg(arg[2], "dl_device");
      if (!device) {
        add_arg_note("dl_device");
        return nullptr;
      }
      if (device->first != kDLCPU || device->second != 0) {
        PyErr_Format(PyExc_BufferError,
                     "a tensor lives on the CPU, DLPack device (1, 0), and cannot be exported to "
                     "device (%ld, %ld)",
                     device->first, device->second);
        return nullptr;
      }
    }
    int copy = -1;
    if (arg[3] && arg[3] != Py_None && (copy = PyObject_IsTrue(arg[3])) < 0) {
      add_arg_note("copy");
      return nullptr;
    }

    const Tensor& t = tensor_of(self);
    // DLPack's extents are signed 64-bit integers; only a tensor without elements can have a
    // larger one.
    for (std::size_t e : t.cpu().shape())
      if (e > static_cast<std::size_t>(INT64_MAX)) {
        PyErr_Format(PyExc_BufferError,
                     "Cannot export a tensor of shape %s through DLPack: an extent exceeds "
                     "DLPack's largest dimension",
                     engine::cpu::shape_str(t.cpu().shape()).c_str());
        return nullptr;
      }
    const bool needs_copy = has_negative_stride(t.cpu());
    if (needs_copy && copy == 0) {
      PyErr_SetString(PyExc_BufferError,
                      "this tensor's layout has negative strides, which DLPack consumers need not "
                      "accept, and copy=False forbids handing over a copy");
      return nullptr;
    }
    const bool copied = copy == 1 || needs_copy;
    tensor::StorageRef storage = copied ? tensor::StorageRef::make(t.cpu().clone()) : t.storage;
    if (versioned)
      return export_capsule<DLManagedTensorVersioned>(std::move(storage),
                                                      copied ? kFlagIsCopied : kFlagReadOnly);
    return export_capsule<DLManagedTensor>(std::move(storage), 0);
  });
}

PyObject* tensor_dlpack_device(PyObject*, PyObject*) {
  return Py_BuildValue("(ii)", static_cast<int>(kDLCPU), 0);
}

// Tensor.from_dlpack(obj): a new tensor (not requiring gradients) holding a copy of the elements
// of a DLPack producer on the CPU (or of a DLPack capsule), in the producer's element type.
PyObject* tensor_from_dlpack(PyObject*, PyObject* obj) {
  return guard([&]() -> PyObject* {
    PyRef capsule = producer_capsule(obj);
    if (!capsule) return nullptr;
    if (!PyCapsule_CheckExact(capsule.get())) {
      PyErr_Format(PyExc_TypeError, "__dlpack__() returned '%s', not a DLPack capsule",
                   Py_TYPE(capsule.get())->tp_name);
      return nullptr;
    }
    Taken taken;
    if (!taken.take(capsule.get())) return nullptr;
    return import_tensor(taken);
  });
}

}  // namespace norva::api
