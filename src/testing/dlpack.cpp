// A DLPack producer for the tests: capsules over a NumPy array's memory with any shape, strides,
// byte offset, element type code, version and device, so that Tensor.from_dlpack meets layouts
// and refusals that the real producers (NumPy, PyTorch) never make; and a count of the calls of
// this producer's deleter, so that the tests see a consumer release every tensor it takes exactly
// once.
#include <atomic>
#include <memory>
#include <vector>

#include "tensor/api/binding.hpp"
#include "testing/testing.hpp"
#include "util/dlpack.hpp"
#include "util/numpy.hpp"

namespace norva::testing {
namespace {

using api::bind_args;
using api::guard;
using namespace norva::dlpack;

std::atomic<long> g_deleted{0};

struct Produced {
  PyRef array;  // owns the memory the tensor shows
  std::vector<std::int64_t> extents;
  DLManagedTensorVersioned versioned{};
  DLManagedTensor legacy{};
};

void release(Produced* p) {
  g_deleted.fetch_add(1);
  // A deleter may be called without the interpreter lock; dropping the array needs it.
  PyGILState_STATE state = PyGILState_Ensure();
  delete p;
  PyGILState_Release(state);
}

void delete_versioned(DLManagedTensorVersioned* m) {
  release(static_cast<Produced*>(m->manager_ctx));
}
void delete_legacy(DLManagedTensor* m) {
  release(static_cast<Produced*>(m->manager_ctx));
}

void destroy_versioned(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kVersionedCapsuleName)) return;
  auto* m =
      static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, kVersionedCapsuleName));
  m->deleter(m);
}
void destroy_legacy(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return;
  auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  m->deleter(m);
}

std::optional<long> long_arg(PyObject* o) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return v;
}

// dlpack_capsule(array, shape, strides, offset, code, bits, versioned=True, major=1,
// device_type=1): a capsule whose tensor starts `offset` bytes into the array's memory and has the
// given shape and strides (in elements; None leaves them out, meaning row-major) and element type
// (DLPack type code and bits).
PyObject* dlpack_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[9];
    if (!bind_args("dlpack_capsule", args, nargs, kwnames,
                   {"array", "shape", "strides", "offset", "code", "bits", "versioned", "major",
                    "device_type"},
                   a, 6))
      return nullptr;
    if (!PyArray_Check(a[0])) {
      PyErr_SetString(PyExc_TypeError, "'array' must be a NumPy array");
      return nullptr;
    }
    auto shape = strides_arg(a[1]);  // signed: a producer may describe a negative extent
    if (!shape) return nullptr;
    std::optional<engine::cpu::Strides> strides;
    if (a[2] != Py_None) {
      strides = strides_arg(a[2]);
      if (!strides) return nullptr;
      if (strides->size() != shape->size()) {
        PyErr_SetString(PyExc_ValueError, "strides need one entry per axis");
        return nullptr;
      }
    }
    auto offset = long_arg(a[3]), code = long_arg(a[4]), bits = long_arg(a[5]);
    if (!offset || !code || !bits) return nullptr;
    int versioned = a[6] ? PyObject_IsTrue(a[6]) : 1;
    if (versioned < 0) return nullptr;
    auto major = a[7] ? long_arg(a[7]) : std::optional<long>(kMajorVersion);
    auto device = a[8] ? long_arg(a[8]) : std::optional<long>(kDLCPU);
    if (!major || !device) return nullptr;

    auto p = std::make_unique<Produced>();
    p->array = PyRef::borrow(a[0]);
    const std::size_t nd = shape->size();
    p->extents.resize(2 * nd);
    for (std::size_t i = 0; i < nd; ++i) {
      p->extents[i] = static_cast<std::int64_t>((*shape)[i]);
      if (strides) p->extents[nd + i] = static_cast<std::int64_t>((*strides)[i]);
    }
    DLTensor dl{};
    dl.data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(a[0]));
    dl.device = {static_cast<std::int32_t>(*device), 0};
    dl.ndim = static_cast<std::int32_t>(nd);
    dl.dtype = {static_cast<std::uint8_t>(*code), static_cast<std::uint8_t>(*bits), 1};
    dl.shape = p->extents.data();
    dl.strides = strides ? p->extents.data() + nd : nullptr;
    dl.byte_offset = static_cast<std::uint64_t>(*offset);
    PyObject* capsule;
    if (versioned) {
      p->versioned.version = {static_cast<std::uint32_t>(*major), 0};
      p->versioned.manager_ctx = p.get();
      p->versioned.deleter = delete_versioned;
      p->versioned.flags = kFlagReadOnly;
      p->versioned.dl_tensor = dl;
      capsule = PyCapsule_New(&p->versioned, kVersionedCapsuleName, destroy_versioned);
    } else {
      p->legacy.manager_ctx = p.get();
      p->legacy.deleter = delete_legacy;
      p->legacy.dl_tensor = dl;
      capsule = PyCapsule_New(&p->legacy, kCapsuleName, destroy_legacy);
    }
    if (!capsule) return nullptr;
    p.release();
    return capsule;
  });
}

PyObject* dlpack_deleted(PyObject*, PyObject*) {
  return PyLong_FromLong(g_deleted.load());
}

}  // namespace

PyMethodDef kDlpackMethods[] = {
    {"dlpack_capsule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dlpack_capsule)),
     METH_FASTCALL | METH_KEYWORDS,
     "dlpack_capsule(array, shape, strides, offset, code, bits, versioned=True, major=1, "
     "device_type=1): a DLPack capsule over the array's memory."},
    {"dlpack_deleted", dlpack_deleted, METH_NOARGS,
     "How many tensors of dlpack_capsule have been released by their deleter."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::testing
