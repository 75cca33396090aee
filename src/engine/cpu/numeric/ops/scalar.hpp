// Operations of every element with one number. The number is rounded once to the element type;
// the result keeps the operand's shape and strides and is written in one linear pass over the
// dense buffer.
#pragma once

#include "engine/cpu/numeric/ops/binary.hpp"

namespace norva::engine::cpu::numeric::ops {

template <class T>
T round_scalar(float s) {
  return narrow<T>(s);
}

template <class O, class T>
NdArray<O> scalar_map(const NdArray<T>& a, float s, loops::BinaryLoop loop) {
  NdArray<O> out(a.shape(), a.strides());
  T v = round_scalar<T>(s);
  std::size_t n = a.numel();
  if (n) loop(a.data(), 1, &v, 0, out.data(), 1, n);
  return out;
}

template <class T>
NdArray<T> scalar_arith(const NdArray<T>& a, float s, loops::Arith op) {
  return scalar_map<T>(a, s, loops::table().arith[loop_index<T>()][static_cast<int>(op)]);
}

// x * r for every element, with the binary32 factor r used as it is (not rounded to the element
// type first): 16-bit elements are widened, multiplied by r in binary32 and the product is rounded
// once. Division by a number is this multiplication by its binary32 reciprocal, whose 16-bit
// rounding could overflow (1 / 1e-5) or vanish (1 / 1e30) where the quotient itself does not.
// The 16-bit path goes through a stack buffer in blocks, with the table's own widening, binary32
// product and narrowing runs.
template <class T>
NdArray<T> scalar_mul_unrounded(const NdArray<T>& a, float r) {
  if constexpr (std::is_same_v<T, float>) {
    return scalar_arith(a, r, loops::Arith::Mul);
  } else {
    constexpr std::size_t kBlock = 512;
    constexpr int idx = loop_index<T>();
    const loops::LoopTable& table = loops::table();
    const loops::BinaryLoop mul = table.arith[loops::kF32][static_cast<int>(loops::Arith::Mul)];
    NdArray<T> out(a.shape(), a.strides());
    const auto* in = reinterpret_cast<const std::uint16_t*>(a.data());
    auto* dst = reinterpret_cast<std::uint16_t*>(out.data());
    alignas(64) float wide[kBlock];
    alignas(64) float product[kBlock];
    for (std::size_t start = 0, n = a.numel(); start < n; start += kBlock) {
      std::size_t m = n - start < kBlock ? n - start : kBlock;
      table.widen[idx](in + start, wide, m);
      mul(wide, 1, &r, 0, product, 1, m);
      table.narrow[idx](product, dst + start, m);
    }
    return out;
  }
}

template <class T>
NdArray<Bool8> scalar_compare(const NdArray<T>& a, float s, loops::Cmp op) {
  return scalar_map<Bool8>(a, s, loops::table().cmp[loop_index<T>()][static_cast<int>(op)]);
}

}  // namespace norva::engine::cpu::numeric::ops
