// Conversion of every element to another element type. The result keeps the operand's shape and
// strides and is written in one pass over the dense buffer.
//
// Between float types a value is rounded once: binary32 to a 16-bit type rounds to nearest, ties
// to even; a 16-bit type to binary32 is exact; binary16 and bfloat16 go through the exact binary32
// widening and round once. These runs use the inner-loop table's vectorised conversions. A float
// converts to true exactly when it is not zero (so a NaN is true and -0 is false); false and true
// convert to 0 and 1.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/cpu/array.hpp"
#include "engine/cpu/elements.hpp"
#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"

namespace norva::engine::cpu::numeric::ops {

namespace cast_detail {

// The encoding of a float element type as an unsigned integer, and its sign-removing mask.
template <class T>
struct Encoding;
template <>
struct Encoding<f16> {
  using type = std::uint16_t;
  static constexpr type kMagnitude = 0x7FFFu;
  static constexpr type kOne = 0x3C00u;
};
template <>
struct Encoding<bf16> {
  using type = std::uint16_t;
  static constexpr type kMagnitude = 0x7FFFu;
  static constexpr type kOne = 0x3F80u;
};
template <>
struct Encoding<float> {
  using type = std::uint32_t;
  static constexpr type kMagnitude = 0x7FFFFFFFu;
  static constexpr type kOne = 0x3F800000u;
};

template <class T>
const typename Encoding<T>::type* encodings(const T* p) {
  return reinterpret_cast<const typename Encoding<T>::type*>(p);
}
template <class T>
typename Encoding<T>::type* encodings(T* p) {
  return reinterpret_cast<typename Encoding<T>::type*>(p);
}

// A 16-bit run through binary32: widened a block at a time, then rounded once.
template <class From, class To>
void convert_16_via_32(const std::uint16_t* in, std::uint16_t* out, std::size_t n) {
  constexpr std::size_t kBlock = 1024;
  alignas(64) float wide[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    std::size_t m = n - start < kBlock ? n - start : kBlock;
    loops::widen16<From>(in + start, wide, m);
    loops::narrow16<To>(wide, out + start, m);
  }
}

}  // namespace cast_detail

// out[i] = in[i] converted from T to O, for n elements.
template <class O, class T>
void cast_run(const T* in, O* out, std::size_t n) {
  using namespace cast_detail;
  if constexpr (std::is_same_v<O, T>) {
    if (n) std::memcpy(out, in, n * sizeof(T));
  } else if constexpr (std::is_same_v<O, Bool8>) {
    auto* o = reinterpret_cast<std::uint8_t*>(out);
    if constexpr (std::is_same_v<T, float>) {
      // A float's bits are read by value: a float read through an integer pointer is not one.
      for (std::size_t i = 0; i < n; ++i)
        o[i] = (std::bit_cast<std::uint32_t>(in[i]) & Encoding<T>::kMagnitude) != 0;
    } else {
      const auto* x = encodings(in);
      for (std::size_t i = 0; i < n; ++i) o[i] = (x[i] & Encoding<T>::kMagnitude) != 0;
    }
  } else if constexpr (std::is_same_v<T, Bool8>) {
    const auto* x = reinterpret_cast<const std::uint8_t*>(in);
    auto* o = encodings(out);
    using E = typename Encoding<O>::type;
    // Bytes hold 0 or 1, so the product is the encoding of 0 or of 1.
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<E>(x[i] * Encoding<O>::kOne);
  } else if constexpr (std::is_same_v<T, float>) {
    loops::narrow16<O>(in, encodings(out), n);
  } else if constexpr (std::is_same_v<O, float>) {
    loops::widen16<T>(encodings(in), out, n);
  } else {
    convert_16_via_32<T, O>(encodings(in), encodings(out), n);
  }
}

// out[i * so] = in[i * sx] converted, for n elements (strides in elements, any sign): unit strides
// convert in place, others through small contiguous blocks.
template <class O, class T>
void cast_strided(O* out, std::ptrdiff_t so, const T* in, std::ptrdiff_t sx, std::size_t n) {
  if (so == 1 && sx == 1) {
    cast_run(in, out, n);
    return;
  }
  constexpr std::size_t kBlock = 256;
  T x[kBlock];
  O o[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    std::size_t m = n - start < kBlock ? n - start : kBlock;
    const T* src = in + static_cast<std::ptrdiff_t>(start) * sx;
    O* dst = out + static_cast<std::ptrdiff_t>(start) * so;
    for (std::size_t i = 0; i < m; ++i) x[i] = src[static_cast<std::ptrdiff_t>(i) * sx];
    cast_run(x, o, m);
    for (std::size_t i = 0; i < m; ++i) dst[static_cast<std::ptrdiff_t>(i) * so] = o[i];
  }
}

// A new array of a's shape holding its elements converted to O, laid out like every
// one-operand result (a dense operand's strides; a view's axis order).
template <class O, class T>
NdArray<O> cast(const NdArray<T>& a) {
  return map_runs<O>(a, cast_strided<O, T>);
}

}  // namespace norva::engine::cpu::numeric::ops
