// One-operand walks: a strided copy into a new layout, and element maps into a fresh array.
#pragma once

#include <cstring>
#include <utility>

#include "engine/cpu/elements.hpp"
#include "engine/cpu/layout.hpp"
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

// The one helper of every one-operand element map: a fresh array of in's shape laid out by
// one_operand_result_strides, filled by run(out, out_step, in, in_step, n) once per run. An operand
// whose elements form one dense block takes one run over the whole buffer; any other operand
// (strided, reversed or broadcast) is walked by the plan.
template <class O, class T, class Run>
NdArray<O> map_one(const ArrayView<T>& in, Run&& run) {
  NdArray<O> out(in.shape, one_operand_result_strides(in.shape, in.strides));
  std::size_t n = out.numel();
  if (n == 0) return out;
  if (out.strides() == in.strides) {
    run(out.data(), 1, in.data, 1, n);
    return out;
  }
  walk2(out, in, std::forward<Run>(run));
  return out;
}

// out[i] = f(a[i]) for every element (laid out as map_one says).
template <class O, class T, class F>
NdArray<O> map_dense(const NdArray<T>& a, F&& f) {
  return map_one<O>(
      a.view(), [&](O* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
        if (so == 1 && sx == 1) {
          for (std::size_t i = 0; i < n; ++i) o[i] = f(x[i]);
        } else {
          for (std::size_t i = 0; i < n; ++i)
            o[static_cast<std::ptrdiff_t>(i) * so] = f(x[static_cast<std::ptrdiff_t>(i) * sx]);
        }
      });
}

// One function of engine/cpu/unary.hpp over a float array, through the selected loop level.
template <class T>
NdArray<T> unary(const ArrayView<T>& in, UnaryFn fn, float param) {
  loops::UnaryLoop loop = loops::table().unary[static_cast<int>(fn)].by_type[loop_index<T>()];
  return map_one<T>(in, [&](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
    loop(x, sx, o, so, n, param);
  });
}

}  // namespace norva::engine::cpu::numeric::ops
