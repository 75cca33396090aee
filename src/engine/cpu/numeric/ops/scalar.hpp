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

template <class T>
NdArray<Bool8> scalar_compare(const NdArray<T>& a, float s, loops::Cmp op) {
  return scalar_map<Bool8>(a, s, loops::table().cmp[loop_index<T>()][static_cast<int>(op)]);
}

}  // namespace norva::engine::cpu::numeric::ops
