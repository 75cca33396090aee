// One-operand walks: a strided copy into a new layout, and element maps.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/cpu/elements.hpp"
#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/binary.hpp"
#include "engine/cpu/unary.hpp"
#include "engine/cpu/walk.hpp"

namespace norva::engine::cpu::numeric::ops {

// Runs f(out_ptr, out_stride, in_ptr, in_stride, n) over `in` viewed at out's shape.
template <class O, class T, class F>
void walk2(NdArray<O>& out, const ArrayView<T>& in, F&& f) {
  if (out.numel() == 0) return;
  auto plan = make_plan<2>(out.shape(), {out.strides().span(), in.strides.span()});
  run_plan<2>(
      plan, {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(const_cast<T*>(in.data))},
      {sizeof(O), sizeof(T)},
      [&](const std::array<char*, 2>& p, const std::array<std::ptrdiff_t, 2>& s, std::size_t n) {
        f(reinterpret_cast<O*>(p[0]), s[0], reinterpret_cast<const T*>(p[1]), s[1], n);
      });
}

// A new array of `in`'s shape with the given strides, holding in's elements.
template <class T>
NdArray<T> copy_to_layout(const ArrayView<T>& in, Strides strides) {
  NdArray<T> out(in.shape, std::move(strides));
  walk2(out, in, [](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
    if (so == 1 && sx == 1) {
      std::memcpy(o, x, n * sizeof(T));
    } else {
      for (std::size_t i = 0; i < n; ++i)
        o[static_cast<std::ptrdiff_t>(i) * so] = x[static_cast<std::ptrdiff_t>(i) * sx];
    }
  });
  return out;
}

template <class T>
NdArray<T> copy_to_row_major(const ArrayView<T>& in) {
  return copy_to_layout(in, row_major_strides(in.shape));
}

// The strides of the fresh result of a one-operand element map: a dense operand's own (the result
// is then filled in one linear run over both blocks), otherwise dense strides in the operand's
// axis order.
template <class T>
Strides one_operand_result_strides(const NdArray<T>& a) {
  return a.dense() ? a.strides() : dense_strides_like(a.shape(), a.strides());
}

// Runs run(out_ptr, out_stride, in_ptr, in_stride, n) over a fresh result laid out by
// one_operand_result_strides: once over the whole block for a dense operand, otherwise once per
// run of a walk plan.
template <class O, class T, class Run>
NdArray<O> map_runs(const NdArray<T>& a, Run&& run) {
  NdArray<O> out(a.shape(), one_operand_result_strides(a));
  std::size_t n = out.numel();
  if (n == 0) return out;
  if (a.dense()) {
    run(out.data(), std::ptrdiff_t{1}, a.data(), std::ptrdiff_t{1}, n);
    return out;
  }
  walk2(out, a.view(), run);
  return out;
}

// out = f(a) element by element (the result laid out as map_runs says).
template <class O, class T, class F>
NdArray<O> map_dense(const NdArray<T>& a, F&& f) {
  return map_runs<O>(a, [&](O* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
    if (so == 1 && sx == 1) {
      for (std::size_t i = 0; i < n; ++i) o[i] = f(x[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        o[static_cast<std::ptrdiff_t>(i) * so] = f(x[static_cast<std::ptrdiff_t>(i) * sx]);
    }
  });
}

// The 16-bit rounding of a row-major binary32 array (an accumulator), one rounding per element,
// in the same layout.
template <class T>
NdArray<T> narrow_array(const NdArray<float>& x) {
  NdArray<T> out(x.shape(), x.strides());
  auto* bits = reinterpret_cast<std::uint16_t*>(out.data());
  loops::narrow16<T>(x.data(), bits, x.numel());
  return out;
}

// One function of engine/cpu/unary.hpp over a float array, through the selected loop level (the
// result laid out as map_runs says).
template <class T>
NdArray<T> unary(const NdArray<T>& a, UnaryFn fn, UnaryParams param) {
  loops::UnaryLoop loop = loops::table().unary[static_cast<int>(fn)].by_type[loop_index<T>()];
  return map_runs<T>(a, [&](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
    loop(x, sx, o, so, n, param);
  });
}

}  // namespace norva::engine::cpu::numeric::ops
