// Test access to the bfloat16 matrix products: each path (the widened binary32 product, AVX-512
// BF16 dot products, AMX tiles) on its own, so that the suite can compare every path this
// processor can run with the others, and see whether the bfloat16 units took a product or left it
// to the widened path.
//
// Operands and results are exchanged as raw encodings (uint16 NumPy arrays of any strides, which
// reach the kernels as they are: transposed, sliced, negatively strided or broadcast).
#include <cstring>
#include <optional>
#include <type_traits>

#include "engine/cpu/elements.hpp"
#include "engine/cpu/numeric/ops/matmul.hpp"
#include "engine/cpu/numeric/ops/matmul_bf16.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "tensor/api/binding.hpp"
#include "testing/testing.hpp"
#include "util/numpy.hpp"

namespace norva::testing {
namespace {

namespace cpu = engine::cpu;
namespace ops = engine::cpu::numeric::ops;
namespace units = engine::cpu::numeric::ops::bf16_units;
using api::bind_args;
using api::guard;

constexpr units::Path kPaths[] = {units::Path::Widened, units::Path::AvxBf16, units::Path::Amx};

std::optional<units::Path> path_arg(PyObject* o) {
  auto s = text_arg(o, "path");
  if (!s) return std::nullopt;
  for (units::Path p : kPaths)
    if (*s == units::path_name(p)) {
      if (units::available(p)) return p;
      PyErr_Format(PyExc_ValueError, "path %R is not available on this processor", o);
      return std::nullopt;
    }
  PyErr_Format(PyExc_ValueError, "unknown path %R", o);
  return std::nullopt;
}

// A view of a uint16 NumPy array (any strides, element-aligned) as bfloat16 encodings. The array
// must stay alive while the view is used.
std::optional<cpu::ArrayView<cpu::bf16>> bits_view(PyObject* o, const char* name) {
  if (!PyArray_Check(o) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) != NPY_UINT16) {
    PyErr_Format(PyExc_TypeError, "'%s' must be a NumPy array of uint16", name);
    return std::nullopt;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  if (!(PyArray_FLAGS(arr) & NPY_ARRAY_ALIGNED)) {
    PyErr_Format(PyExc_ValueError, "'%s' must be aligned", name);
    return std::nullopt;
  }
  cpu::ArrayView<cpu::bf16> v;
  v.data = static_cast<const cpu::bf16*>(PyArray_DATA(arr));
  for (int i = 0; i < PyArray_NDIM(arr); ++i) {
    v.shape.push_back(static_cast<std::size_t>(PyArray_DIMS(arr)[i]));
    v.strides.push_back(static_cast<std::ptrdiff_t>(PyArray_STRIDES(arr)[i] / 2));
  }
  return v;
}

// The widened product as the engine computes it when the bfloat16 units do not take a product:
// both operands widened exactly to binary32, one binary32 product, every element narrowed once.
KResult<cpu::NdArray<float>> widened_sums(const cpu::ArrayView<cpu::bf16>& a,
                                          const cpu::ArrayView<cpu::bf16>& b) {
  auto widen = [](const cpu::ArrayView<cpu::bf16>& v) {
    cpu::NdArray<cpu::bf16> dense = ops::copy_to_row_major(v);
    cpu::NdArray<float> w = cpu::NdArray<float>::row_major(dense.shape());
    for (std::size_t i = 0; i < dense.numel(); ++i) w.data()[i] = cpu::bf16_to_f32(dense.data()[i].bits);
    return w;
  };
  cpu::NdArray<float> wa = widen(a), wb = widen(b);
  return ops::internal_linalg_matmul(wa.view(), wb.view());
}

KResult<cpu::NdArray<cpu::bf16>> widened(const cpu::ArrayView<cpu::bf16>& a,
                                         const cpu::ArrayView<cpu::bf16>& b) {
  auto r = widened_sums(a, b);
  if (!r) return std::unexpected(std::move(r.error()));
  cpu::NdArray<cpu::bf16> out = cpu::NdArray<cpu::bf16>::row_major(r->shape());
  for (std::size_t i = 0; i < out.numel(); ++i) out.data()[i].bits = cpu::f32_to_bf16(r->data()[i]);
  return out;
}

template <class T>
constexpr int kNpyType = std::is_same_v<T, float> ? NPY_FLOAT32 : NPY_UINT16;

template <class T>
PyObject* result_array(const cpu::NdArray<T>& r) {
  cpu::NdArray<T> dense = ops::copy_to_row_major(r.view());
  SmallVec<npy_intp, 8> dims;
  for (std::size_t d : dense.shape()) dims.push_back(static_cast<npy_intp>(d));
  PyRef out = PyRef::steal(
      PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), (kNpyType<T>)));
  if (!out) return nullptr;
  if (dense.numel())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), dense.data(),
                dense.numel() * sizeof(T));
  return out.release();
}

// bf16_paths() -> the product paths this processor can run, widened first.
PyObject* bf16_paths(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    for (units::Path p : kPaths) {
      if (!units::available(p)) continue;
      PyRef name = PyRef::steal(PyUnicode_FromString(units::path_name(p)));
      if (!name || PyList_Append(out.get(), name.get()) < 0) return nullptr;
    }
    return PyList_AsTuple(out.get());
  });
}

// bf16_selected_path() -> the path the engine's bfloat16 products take here.
PyObject* bf16_selected_path(PyObject*, PyObject*) {
  return guard(
      [&]() -> PyObject* { return PyUnicode_FromString(units::path_name(units::selected_path())); });
}

// The product on one path, or the widened one where the path leaves it; (result, taken).
template <bool kSums>
PyObject* product_on(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args(fname, args, nargs, kwnames, {"path", "a", "b"}, a)) return nullptr;
    auto path = path_arg(a[0]);
    if (!path) return nullptr;
    auto va = bits_view(a[1], "a");
    if (!va) return nullptr;
    auto vb = bits_view(a[2], "b");
    if (!vb) return nullptr;
    auto units_result = kSums ? units::try_matmul_sums(*va, *vb, *path) : std::nullopt;
    auto units_bits = kSums ? std::nullopt : units::try_matmul(*va, *vb, *path, true);
    PyRef arr;
    bool taken = units_result || units_bits;
    if (units_result) {
      arr = PyRef::steal(result_array(*units_result));
    } else if (units_bits) {
      arr = PyRef::steal(result_array(*units_bits));
    } else if constexpr (kSums) {
      auto r = widened_sums(*va, *vb);
      if (!r) {
        PyErr_SetString(PyExc_RuntimeError, r.error().c_str());
        return nullptr;
      }
      arr = PyRef::steal(result_array(*r));
    } else {
      auto r = widened(*va, *vb);
      if (!r) {
        PyErr_SetString(PyExc_RuntimeError, r.error().c_str());
        return nullptr;
      }
      arr = PyRef::steal(result_array(*r));
    }
    if (!arr) return nullptr;
    return Py_BuildValue("(OO)", arr.get(), taken ? Py_True : Py_False);
  });
}

// bf16_matmul(path, a, b) -> (result encodings, taken): the product on `path`; `taken` is False
// when the path left it to the widened product (path "widened", the guard, empty extents),
// whose result is then returned. Errors of the product raise RuntimeError.
PyObject* bf16_matmul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return product_on<false>("bf16_matmul", args, nargs, kwnames);
}

// bf16_matmul_sums(path, a, b) -> (float32 sums, taken): the same with the binary32 sums left
// unrounded.
PyObject* bf16_matmul_sums(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return product_on<true>("bf16_matmul_sums", args, nargs, kwnames);
}

}  // namespace

PyMethodDef kBf16ProductMethods[] = {
    {"bf16_paths", bf16_paths, METH_NOARGS,
     "The bfloat16 product paths this processor can run, widened first."},
    {"bf16_selected_path", bf16_selected_path, METH_NOARGS,
     "The path the engine's bfloat16 products take on this processor."},
    {"bf16_matmul", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bf16_matmul)),
     METH_FASTCALL | METH_KEYWORDS,
     "bf16_matmul(path, a, b): (uint16 result, taken) of the bfloat16 product of the uint16 "
     "encodings a and b on one path."},
    {"bf16_matmul_sums",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bf16_matmul_sums)),
     METH_FASTCALL | METH_KEYWORDS,
     "bf16_matmul_sums(path, a, b): (float32 sums, taken), the binary32 sums before rounding."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace norva::testing
