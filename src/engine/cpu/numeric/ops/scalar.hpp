// Operations of every element with one number. The number is rounded once to the element type;
// the result keeps a dense operand's shape and strides and is written in one linear pass over
// the block (a view that is not dense gives a dense result in its axis order, walked run by run).
#pragma once

#include "engine/cpu/numeric/ops/binary.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"

namespace norva::engine::cpu::numeric::ops {

template <class T>
T round_scalar(float s) {
  return narrow<T>(s);
}

template <class O, class T>
NdArray<O> scalar_map(const NdArray<T>& a, float s, loops::BinaryLoop loop) {
  T v = round_scalar<T>(s);
  return map_runs<O>(a, [&](O* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
    loop(x, sx, &v, 0, o, so, n);
  });
}

template <class T>
NdArray<T> scalar_arith(const NdArray<T>& a, float s, loops::Arith op) {
  return scalar_map<T>(a, s, loops::table().arith[loop_index<T>()][static_cast<int>(op)]);
}

// o[i * so] = x[i * sx] * r for one run of n 16-bit elements, with the binary32 factor r used as
// it is: the elements are widened, multiplied by r in binary32 and the product is rounded once.
// The run goes through cache-line aligned stack blocks with the table's own widening, binary32
// product and narrowing runs (strided runs are gathered into a block and scattered back).
template <class T>
void mul_unrounded_run(T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n,
                       float r) {
  constexpr std::size_t kBlock = 512;
  constexpr int idx = loop_index<T>();
  const loops::LoopTable& table = loops::table();
  const loops::BinaryLoop mul = table.arith[loops::kF32][static_cast<int>(loops::Arith::Mul)];
  const auto* in = reinterpret_cast<const std::uint16_t*>(x);
  auto* dst = reinterpret_cast<std::uint16_t*>(o);
  alignas(64) float wide[kBlock];
  alignas(64) float product[kBlock];
  alignas(64) std::uint16_t bits[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    std::size_t m = n - start < kBlock ? n - start : kBlock;
    const auto at = static_cast<std::ptrdiff_t>(start);
    const std::uint16_t* src = in + at * sx;
    if (sx != 1) {
      for (std::size_t i = 0; i < m; ++i) bits[i] = src[static_cast<std::ptrdiff_t>(i) * sx];
      src = bits;
    }
    table.widen[idx](src, wide, m);
    mul(wide, 1, &r, 0, product, 1, m);
    if (so == 1) {
      table.narrow[idx](product, dst + at, m);
    } else {
      table.narrow[idx](product, bits, m);
      for (std::size_t i = 0; i < m; ++i) dst[(at + static_cast<std::ptrdiff_t>(i)) * so] = bits[i];
    }
  }
}

// x * r for every element, with the binary32 factor r used as it is (not rounded to the element
// type first; for 16-bit elements see mul_unrounded_run). Division by a number is this
// multiplication by its binary32 reciprocal, whose 16-bit rounding could overflow (1 / 1e-5) or
// vanish (1 / 1e30) where the quotient itself does not. The result is laid out as map_runs lays
// it out: one linear run over a dense operand, run by run over any other view.
template <class T>
NdArray<T> scalar_mul_unrounded(const NdArray<T>& a, float r) {
  if constexpr (std::is_same_v<T, float>) {
    return scalar_arith(a, r, loops::Arith::Mul);
  } else {
    return map_runs<T>(a, [r](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx,
                              std::size_t n) { mul_unrounded_run(o, so, x, sx, n, r); });
  }
}

template <class T>
NdArray<Bool8> scalar_compare(const NdArray<T>& a, float s, loops::Cmp op) {
  return scalar_map<Bool8>(a, s, loops::table().cmp[loop_index<T>()][static_cast<int>(op)]);
}

}  // namespace norva::engine::cpu::numeric::ops
