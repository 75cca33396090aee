// Storages made from nothing (full, arange, eye) and the triangles of the last two axes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace {

// Calls f(T{}) for the element type `d`.
template <class F>
decltype(auto) with_type(DType d, F&& f) {
  switch (d) {
    case DType::F16:
      return f(f16{});
    case DType::BF16:
      return f(bf16{});
    case DType::F32:
      return f(float{});
    case DType::Bool:
      break;
  }
  return f(Bool8{});
}

// A binary32 value as an element of type T, rounded once (Bool: non-zero is true).
template <class T>
T element(float v) {
  if constexpr (std::is_same_v<T, Bool8>)
    return Bool8{static_cast<std::uint8_t>(v != 0.0f)};
  else
    return narrow<T>(v);
}

}  // namespace

CpuStorage CpuStorage::full(DType dtype, Shape shape, float value) {
  return with_type(dtype, [&](auto tag) {
    using T = decltype(tag);
    return CpuStorage(NdArray<T>::filled(std::move(shape), element<T>(value)));
  });
}

Result<CpuStorage> CpuStorage::arange(DType dtype, double start, double step, std::size_t count) {
  if (dtype == DType::Bool)
    return type_error("arange: Bool is not a supported element type (use a float type)");
  return with_type(dtype, [&](auto tag) -> Result<CpuStorage> {
    using T = decltype(tag);
    auto out = NdArray<T>::row_major(Shape{count});
    T* p = out.data();
    if constexpr (std::is_same_v<T, float>) {
      // NumPy's float32 arange: the first two elements are the rounded start and start + step,
      // the others start + i * delta with delta their binary32 difference, in binary32.
      float first = static_cast<float>(start);
      float delta = static_cast<float>(start + step) - first;
      if (count > 0) p[0] = first;
      if (count > 1) p[1] = static_cast<float>(start + step);
      for (std::size_t i = 2; i < count; ++i) p[i] = first + static_cast<float>(i) * delta;
    } else if constexpr (!std::is_same_v<T, Bool8>) {
      // NumPy's float64 arange (the same rule in binary64), each element rounded once,
      // directly, to the 16-bit type.
      std::vector<double> wide(count);
      double delta = (start + step) - start;
      if (count > 0) wide[0] = start;
      if (count > 1) wide[1] = start + step;
      for (std::size_t i = 2; i < count; ++i) wide[i] = start + static_cast<double>(i) * delta;
      loops::table().narrow64_numpy[std::is_same_v<T, bf16>](
          wide.data(), reinterpret_cast<std::uint16_t*>(p), count);
    }
    return CpuStorage(std::move(out));
  });
}

CpuStorage CpuStorage::eye(DType dtype, std::size_t n, std::size_t m, std::ptrdiff_t k) {
  return with_type(dtype, [&](auto tag) {
    using T = decltype(tag);
    auto out = NdArray<T>::filled(Shape{n, m}, element<T>(0.0f));
    T one = element<T>(1.0f);
    T* p = out.data();
    // Row i holds its one at column i + k: rows from max(0, -k) while both stay in range
    // (computed without forming i + k, which a huge k would overflow).
    std::size_t first = k >= 0 ? 0 : static_cast<std::size_t>(-(k + 1)) + 1;
    std::size_t col = k >= 0 ? static_cast<std::size_t>(k) : 0;
    for (std::size_t i = first; i < n && col < m; ++i, ++col) p[i * m + col] = one;
    return CpuStorage(std::move(out));
  });
}

Result<CpuStorage> CpuStorage::triangle(std::ptrdiff_t k, bool upper) const {
  const char* op = upper ? "triu" : "tril";
  if (ndim() == 0)
    return value_error(std::string(op) + " needs at least one axis, got a 0-d tensor");
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    // A one-axis operand is n equal rows: a leading axis of extent n and stride 0.
    Shape shape = a.shape();
    Strides strides = a.strides();
    if (shape.size() == 1) {
      shape = Shape{shape[0], shape[0]};
      strides = Strides{0, strides[0]};
    }
    std::size_t nd = shape.size();
    std::size_t rows = shape[nd - 2], cols = shape[nd - 1];
    std::ptrdiff_t rs = strides[nd - 2], cs = strides[nd - 1];
    auto out = NdArray<T>::row_major(shape);
    std::size_t total = out.numel();
    if (total == 0) return CpuStorage(std::move(out));
    std::size_t batch = total / (rows * cols);
    T* o = out.data();
    const T zero = element<T>(0.0f);
    // The batch axes in odometer order, with the operand's offset of each matrix.
    SmallVec<std::size_t, 8> idx(nd - 2, 0);
    std::ptrdiff_t base = 0;
    const auto ir = static_cast<std::ptrdiff_t>(rows), ic = static_cast<std::ptrdiff_t>(cols);
    // Beyond these bounds every row is kept or dropped whole; clamping keeps i + k in range.
    const std::ptrdiff_t kk = std::clamp<std::ptrdiff_t>(k, -ir - 1, ic + 1);
    for (std::size_t b = 0; b < batch; ++b) {
      for (std::ptrdiff_t i = 0; i < ir; ++i) {
        // Kept columns: j >= i + k (upper) or j <= i + k (lower), clipped to [0, cols).
        std::ptrdiff_t lo = upper ? std::clamp<std::ptrdiff_t>(i + kk, 0, ic) : 0;
        std::ptrdiff_t hi = upper ? ic : std::clamp<std::ptrdiff_t>(i + kk + 1, 0, ic);
        T* row = o + i * ic;
        const T* src = a.data() + base + i * rs;
        for (std::ptrdiff_t j = 0; j < lo; ++j) row[j] = zero;
        if (cs == 1 && hi > lo)
          std::memcpy(row + lo, src + lo, static_cast<std::size_t>(hi - lo) * sizeof(T));
        else
          for (std::ptrdiff_t j = lo; j < hi; ++j) row[j] = src[j * cs];
        for (std::ptrdiff_t j = hi; j < ic; ++j) row[j] = zero;
      }
      o += ir * ic;
      for (std::size_t d = nd - 2; d-- > 0;) {
        base += strides[d];
        if (++idx[d] < shape[d]) break;
        base -= strides[d] * static_cast<std::ptrdiff_t>(shape[d]);
        idx[d] = 0;
      }
    }
    return CpuStorage(std::move(out));
  });
}

}  // namespace norva::engine::cpu::storage
