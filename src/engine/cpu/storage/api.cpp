// Construction of a storage from a NumPy array or from foreign strided memory, reading the only
// element of a storage, and the element-type names.
#include <cstring>
#include <string>

#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/storage/dispatch.hpp"
#include "engine/cpu/storage/numpy_dtype.hpp"
#include "util/numpy.hpp"
#include "util/pyref.hpp"

namespace norva::engine::cpu::storage {

// A DType value outside the four cases falls through the switch and is named "?".
std::string_view dtype_name(DType d) {
  switch (d) {
    case DType::F16:
      return "F16";
    case DType::BF16:
      return "BF16";
    case DType::F32:
      return "F32";
    case DType::Bool:
      return "Bool";
  }
  return "?";
}

// These are the lower-case short names that from_numpy also accepts as dtype strings.
std::string_view dtype_lower_name(DType d) {
  switch (d) {
    case DType::F16:
      return "f16";
    case DType::BF16:
      return "bf16";
    case DType::F32:
      return "f32";
    case DType::Bool:
      return "bool";
  }
  return "?";
}

// The type number starts at NPY_BOOL so that it is always set before PyArray_DescrFromType, even
// for a value outside the switch.
Result<PyRef> numpy_descr(DType d) {
  int type = NPY_BOOL;
  switch (d) {
    case DType::F32:
      type = NPY_FLOAT32;
      break;
    case DType::F16:
      type = NPY_FLOAT16;
      break;
    case DType::Bool:
      type = NPY_BOOL;
      break;
    case DType::BF16: {
      // BF16 has no NumPy type number, so its descriptor comes from bfloat16_descr and is borrowed
      // rather than created here.
      auto bf16 = bfloat16_descr();
      if (!bf16) return std::unexpected(std::move(bf16.error()));
      return PyRef::borrow(reinterpret_cast<PyObject*>(*bf16));
    }
  }
  // PyArray_DescrFromType returns a new reference, so it is stolen; a null result is reported as a
  // pending Python error.
  PyRef descr = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
  if (!descr) return fail(ErrorKind::Python, "");
  return descr;
}

namespace {

// This also reports an ndarray whose element type does not match the requested one, so both cases
// raise the same TypeError.
std::unexpected<Error> not_an_array(PyObject* obj) {
  // The type's own name, without its module (as type(obj).__name__ shows it).
  std::string_view name = Py_TYPE(obj)->tp_name;
  // For example, "numpy.ndarray" becomes "ndarray".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  std::string message = "'";
  message.append(name).append("' object is not an instance of 'ndarray'");
  return type_error(std::move(message));
}

// Copies the elements of a strided block in logical row-major order (last index fastest) to
// `dst`: `base` is the element at index 0 of every axis and `strides` are in bytes, of any sign.
void copy_strided(std::span<const std::size_t> dims, std::span<const std::ptrdiff_t> strides,
                  const char* base, char* dst, std::size_t width) {
  // The copy works like an odometer over the outer axes, copying one innermost row per turn.
  std::size_t nd = dims.size();
  // An empty array copies nothing; this also keeps the loop below from reading an element that
  // does not exist.
  if (numel(dims) == 0) return;
  // A zero-dimensional array has exactly one element, at `base`.
  if (nd == 0) {
    std::memcpy(dst, base, width);
    return;
  }
  SmallVec<std::size_t, 8> idx(nd, 0);
  const char* src = base;
  std::size_t inner = dims[nd - 1];
  std::ptrdiff_t istride = strides[nd - 1];
  // When the last axis is packed, a whole row goes in one memcpy; otherwise each element is copied
  // on its own.
  const bool inner_contiguous = istride == static_cast<std::ptrdiff_t>(width);
  for (;;) {
    if (inner_contiguous) {
      std::memcpy(dst, src, inner * width);
      dst += inner * width;
    } else {
      const char* p = src;
      for (std::size_t i = 0; i < inner; ++i, p += istride, dst += width)
        std::memcpy(dst, p, width);
    }
    // The walk steps `src` along the next outer axis. When that axis wraps, it rewinds by
    // stride·extent and carries to the axis before. For dims [2,3] with strides [12,4] and width
    // 4: row 0 is copied, src += 12 and idx[0] = 1; row 1 is copied, src += 12 and idx[0] = 2
    // wraps; src -= 24, and axis 0 ends the copy.
    std::size_t ax = nd - 1;
    for (;;) {
      if (ax == 0) return;
      --ax;
      src += strides[ax];
      if (++idx[ax] < dims[ax]) break;
      src -= strides[ax] * static_cast<std::ptrdiff_t>(dims[ax]);
      idx[ax] = 0;
    }
  }
}

// NumPy booleans are 0 or 1 already, foreign ones need not be; normalise every byte so that each
// kernel may rely on it.
void normalise_bools(NdArray<Bool8>& a) {
  // The bytes are rewritten in place after the copy, so both build paths share this step.
  std::uint8_t* p = reinterpret_cast<std::uint8_t*>(a.data());
  for (std::size_t i = 0, n = a.numel(); i < n; ++i) p[i] = p[i] != 0;
}

template <class T>
Result<CpuStorage> build(PyArrayObject* arr, Shape shape) {
  NdArray<T> out = NdArray<T>::row_major(std::move(shape));
  std::size_t n = out.numel();
  // The count from the shape is checked against NumPy's own count before any bytes are read.
  if (n != static_cast<std::size_t>(PyArray_SIZE(arr)))
    return value_error(
        "Shape mismatch: element count does not match the shape: incompatible shapes");
  if (PyArray_FLAGS(arr) & NPY_ARRAY_C_CONTIGUOUS) {
    // A C-contiguous but misaligned array with elements is refused. An empty one skips both the
    // check and the memcpy.
    if (n > 0 && !(PyArray_FLAGS(arr) & NPY_ARRAY_ALIGNED))
      return type_error("The given array is not contiguous or is misaligned.");
    if (n) std::memcpy(out.data(), PyArray_DATA(arr), n * sizeof(T));
  } else {
    const std::size_t nd = static_cast<std::size_t>(PyArray_NDIM(arr));
    // NumPy's dims and byte strides are passed straight through; the dims are reinterpreted as
    // size_t.
    copy_strided(std::span(reinterpret_cast<const std::size_t*>(PyArray_DIMS(arr)), nd),
                 std::span<const std::ptrdiff_t>(PyArray_STRIDES(arr), nd), PyArray_BYTES(arr),
                 reinterpret_cast<char*>(out.data()), sizeof(T));
  }
  if constexpr (std::is_same_v<T, Bool8>) normalise_bools(out);
  return CpuStorage(std::move(out));
}

template <class T>
Result<CpuStorage> build_from_strided(const void* first, std::span<const std::size_t> shape,
                                      std::span<const std::ptrdiff_t> strides) {
  // The element count must fit before the row-major result is allocated.
  if (!checked_numel(shape)) return value_error("Shape too large: " + shape_str(shape));
  // Byte steps, checked: a foreign stride may be any 64-bit number.
  Strides bytes;
  bytes.reserve(strides.size());
  for (std::ptrdiff_t s : strides) {
    std::ptrdiff_t b;
    // The strides are given in elements; they are scaled to bytes here, and an overflow is a
    // ValueError.
    if (__builtin_mul_overflow(s, static_cast<std::ptrdiff_t>(sizeof(T)), &b))
      return value_error("Stride too large: " + std::to_string(s) + " elements");
    bytes.push_back(b);
  }
  // The shape is copied into an owning Shape for the result; the caller's span is not kept.
  NdArray<T> out = NdArray<T>::row_major(Shape(shape.data(), shape.size()));
  copy_strided(shape, bytes, static_cast<const char*>(first), reinterpret_cast<char*>(out.data()),
               sizeof(T));
  if constexpr (std::is_same_v<T, Bool8>) normalise_bools(out);
  return CpuStorage(std::move(out));
}

// Converts the elements of a float32 (S = float) or float64 (S = double) array in logical
// row-major order into `dst`: contiguous runs go to the conversion loop directly, strided ones
// through a small buffer.
template <class S, class Loop>
void convert_strided(PyArrayObject* arr, std::uint16_t* dst, Loop loop) {
  const npy_intp n = PyArray_SIZE(arr);
  // An empty array writes nothing and never reads dims.
  if (n == 0) return;
  const char* base = PyArray_BYTES(arr);
  const int nd = PyArray_NDIM(arr);
  // A C-contiguous array is converted in one call over all n elements.
  if (PyArray_FLAGS(arr) & NPY_ARRAY_C_CONTIGUOUS) {
    loop(reinterpret_cast<const S*>(base), dst, static_cast<std::size_t>(n));
    return;
  }
  const npy_intp* dims = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  const npy_intp inner = dims[nd - 1];
  const npy_intp istride = strides[nd - 1];
  // Strided rows are gathered into this stack buffer in chunks of at most 256. A row of 600
  // elements makes three loop calls, of 256, 256 and 88.
  constexpr npy_intp kRun = 256;
  S run[kRun];
  SmallVec<npy_intp, 8> idx(static_cast<std::size_t>(nd), 0);
  const char* src = base;
  for (;;) {
    // A packed innermost row is handed to the loop in place, without gathering.
    if (istride == static_cast<npy_intp>(sizeof(S))) {
      loop(reinterpret_cast<const S*>(src), dst, static_cast<std::size_t>(inner));
    } else {
      for (npy_intp s = 0; s < inner; s += kRun) {
        const npy_intp m = inner - s < kRun ? inner - s : kRun;
        const char* p = src + s * istride;
        for (npy_intp i = 0; i < m; ++i, p += istride) std::memcpy(&run[i], p, sizeof(S));
        loop(run, dst + s, static_cast<std::size_t>(m));
      }
    }
    // `dst` counts 16-bit result elements, so it advances by one row of elements.
    dst += inner;
    // The outer axes advance as in copy_strided, using NumPy's byte strides.
    int ax = nd - 1;
    for (;;) {
      if (ax == 0) return;
      --ax;
      src += strides[ax];
      if (++idx[static_cast<std::size_t>(ax)] < dims[ax]) break;
      src -= strides[ax] * dims[ax];
      idx[static_cast<std::size_t>(ax)] = 0;
    }
  }
}

template <class T>
CpuStorage build_converted(PyArrayObject* arr, Shape shape, int kind, bool from_double) {
  // `kind` selects the conversion loop in the table (0 gives f16 and 1 gives bf16, as
  // from_numpy_converted passes). `from_double` selects the float64 table.
  NdArray<T> out = NdArray<T>::row_major(std::move(shape));
  auto* dst = reinterpret_cast<std::uint16_t*>(out.data());
  const loops::LoopTable& t = loops::table();
  if (from_double)
    convert_strided<double>(arr, dst, t.narrow64_numpy[kind]);
  else
    convert_strided<float>(arr, dst, t.narrow_numpy[kind]);
  return CpuStorage(std::move(out));
}

}  // namespace

std::optional<CpuStorage> CpuStorage::from_numpy_converted(PyObject* array, DType target) {
  // nullopt means no conversion was made here; only float32 or float64 input narrowed to F16 or
  // BF16 is handled.
  if (target != DType::F16 && target != DType::BF16) return std::nullopt;
  // Only an exact ndarray qualifies, in native byte order and aligned, because convert_strided
  // reads the elements as plain float or double.
  if (!PyArray_CheckExact(array)) return std::nullopt;
  auto* arr = reinterpret_cast<PyArrayObject*>(array);
  const PyArray_Descr* d = PyArray_DESCR(arr);
  if (d->type_num != NPY_FLOAT32 && d->type_num != NPY_FLOAT64) return std::nullopt;
  if (!PyArray_ISNBO(d->byteorder) || !(PyArray_FLAGS(arr) & NPY_ARRAY_ALIGNED)) return std::nullopt;
  Shape shape(reinterpret_cast<const std::size_t*>(PyArray_DIMS(arr)),
              static_cast<std::size_t>(PyArray_NDIM(arr)));
  const bool from_double = d->type_num == NPY_FLOAT64;
  if (target == DType::F16) return build_converted<f16>(arr, std::move(shape), 0, from_double);
  return build_converted<bf16>(arr, std::move(shape), 1, from_double);
}

Result<CpuStorage> CpuStorage::from_numpy(PyObject* array, std::string_view dtype) {
  // PyArray_Check also accepts ndarray subclasses, unlike the exact check in from_numpy_converted.
  if (!PyArray_Check(array)) return not_an_array(array);
  PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(array);
  Shape shape(reinterpret_cast<const std::size_t*>(PyArray_DIMS(arr)),
              static_cast<std::size_t>(PyArray_NDIM(arr)));

  DType target;
  // Each type accepts its short name and its NumPy-style name; "bool" is the only spelling for
  // Bool.
  if (dtype == "f32" || dtype == "float32")
    target = DType::F32;
  else if (dtype == "f16" || dtype == "float16")
    target = DType::F16;
  else if (dtype == "bf16" || dtype == "bfloat16")
    target = DType::BF16;
  else if (dtype == "bool")
    target = DType::Bool;
  else
    return type_error("Unsupported data type '" + std::string(dtype) +
                      "'. Only float32, float16, bfloat16, and bool are supported.");

  auto want = numpy_descr(target);
  if (!want) return std::unexpected(std::move(want.error()));
  // No conversion happens here: the array's element type must already be equivalent to the
  // requested one.
  if (!PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(want->get())))
    return not_an_array(array);

  switch (target) {
    case DType::F32:
      return build<float>(arr, std::move(shape));
    case DType::F16:
      return build<f16>(arr, std::move(shape));
    case DType::BF16:
      return build<bf16>(arr, std::move(shape));
    case DType::Bool:
      return build<Bool8>(arr, std::move(shape));
  }
  // This is reached only for a DType value outside the four cases.
  return internal_error("unknown element type");
}

Result<CpuStorage> CpuStorage::from_strided(DType dtype, const void* first,
                                            std::span<const std::size_t> shape,
                                            std::span<const std::ptrdiff_t> strides) {
  // Both spans must describe the same number of axes, because copy_strided indexes them in step.
  if (strides.size() != shape.size()) return internal_error("strides do not match the shape");
  switch (dtype) {
    case DType::F32:
      return build_from_strided<float>(first, shape, strides);
    case DType::F16:
      return build_from_strided<f16>(first, shape, strides);
    case DType::BF16:
      return build_from_strided<bf16>(first, shape, strides);
    case DType::Bool:
      return build_from_strided<Bool8>(first, shape, strides);
  }
  return internal_error("unknown element type");
}

std::optional<double> CpuStorage::only_value() const {
  return visit(*this, [](const auto& a) -> std::optional<double> {
    // This is nullopt for zero elements or for more than one.
    if (cpu::numel(a.shape()) != 1) return std::nullopt;
    // With one element, the element at index 0 of every axis is the element, whatever the
    // strides.
    const auto x = *a.data();
    using T = std::remove_cvref_t<decltype(x)>;
    // A Bool element maps to 1.0 or 0.0. Every other type is widened to double, and that value is
    // returned.
    if constexpr (std::is_same_v<T, Bool8>)
      return x.v != 0 ? 1.0 : 0.0;
    else
      return static_cast<double>(widen(x));
  });
}

}  // namespace norva::engine::cpu::storage
