// Selection by an integer array along one axis (a copy), for every element type, and the walk it
// shares with its gradient: K sub-arrays, one per selected position, each the basic view without
// its selected axis, paired with the part of the result that the position fills.
#pragma once

#include <cstring>
#include <type_traits>

#include "engine/cpu/index.hpp"
#include "engine/cpu/walk.hpp"

namespace norva::engine::cpu::numeric::ops {

// The layout of one selection: the view's other axes (their extents and strides in the view and
// in the selected result), the view's stride along the selected axis, and the result strides of
// the positions' own axes.
struct Selection {
  Shape sub_shape;
  Strides view_sub, result_sub;
  std::ptrdiff_t view_step = 0;
  Strides result_pos;

  Selection(const IndexPlan& plan, std::span<const std::ptrdiff_t> view_strides,
            std::span<const std::ptrdiff_t> result_strides) {
    const std::size_t pd = plan.positions_shape.size();
    const std::size_t g = plan.gather_axis;
    // Where the positions' axes and the view's axes sit in the result.
    const std::size_t pos_at = plan.gather_front ? 0 : g;
    for (std::size_t j = 0; j < pd; ++j) result_pos.push_back(result_strides[pos_at + j]);
    view_step = view_strides[g];
    for (std::size_t i = 0; i < plan.axes.size(); ++i) {
      if (i == g) continue;
      std::size_t r = plan.gather_front ? pd + (i < g ? i : i - 1) : (i < g ? i : i + pd - 1);
      sub_shape.push_back(plan.axes[i].extent);
      view_sub.push_back(view_strides[i]);
      result_sub.push_back(result_strides[r]);
    }
  }

  // Calls f(k, result_offset) for every position k in row-major order of the positions' shape,
  // with the offset (in elements) of that position's part of the result.
  template <class F>
  void for_each_position(const Shape& positions_shape, F&& f) const {
    std::size_t count = numel(positions_shape);
    std::size_t d = positions_shape.size();
    SmallVec<std::size_t, 8> idx(d, 0);
    std::ptrdiff_t off = 0;
    for (std::size_t k = 0; k < count; ++k) {
      f(k, off);
      for (std::size_t a = d; a-- > 0;) {
        off += result_pos[a];
        if (++idx[a] < positions_shape[a]) break;
        off -= result_pos[a] * static_cast<std::ptrdiff_t>(positions_shape[a]);
        idx[a] = 0;
      }
    }
  }
};

// Runs run(selected_ptr, selected_stride, view_ptr, view_stride, n) over the sub-array of every
// selected position: `selected` is laid out like the selection's result (the result itself, or
// its gradient), `view` like the basic view (the operand, or the gradient's accumulator). S and V
// are their element types, const where only read.
template <class S, class V, class Run>
void walk_selection(const IndexPlan& plan, const Selection& sel, S* selected, V* view, Run&& run) {
  std::size_t sub = numel(sel.sub_shape);
  if (sub == 0) return;
  if (sub == 1) {
    // No other axis to walk (selecting elements of a vector, or every other extent is 1).
    sel.for_each_position(plan.positions_shape, [&](std::size_t k, std::ptrdiff_t off) {
      run(selected + off, std::ptrdiff_t{1},
          view + static_cast<std::ptrdiff_t>(plan.positions[k]) * sel.view_step, std::ptrdiff_t{1},
          std::size_t{1});
    });
    return;
  }
  auto bytes = [](auto* p) {
    return reinterpret_cast<char*>(
        const_cast<std::remove_const_t<std::remove_pointer_t<decltype(p)>>*>(p));
  };
  auto walk = make_plan<2>(sel.sub_shape, {sel.result_sub.span(), sel.view_sub.span()});
  sel.for_each_position(plan.positions_shape, [&](std::size_t k, std::ptrdiff_t off) {
    V* v = view + static_cast<std::ptrdiff_t>(plan.positions[k]) * sel.view_step;
    run_plan<2>(
        walk, {bytes(selected + off), bytes(v)}, {sizeof(S), sizeof(V)},
        [&](const std::array<char*, 2>& p, const std::array<std::ptrdiff_t, 2>& s, std::size_t n) {
          run(reinterpret_cast<S*>(p[0]), s[0], reinterpret_cast<V*>(p[1]), s[1], n);
        });
  });
}

// The selection of plan.positions along the gathered axis of `view` (the basic view of the
// operand): a new row-major array of plan.result_shape().
template <class T>
NdArray<T> gather(const ArrayView<T>& view, const IndexPlan& plan) {
  NdArray<T> out = NdArray<T>::row_major(plan.result_shape());
  if (out.numel() == 0) return out;
  Selection sel(plan, view.strides, out.strides());
  walk_selection(plan, sel, out.data(), view.data,
                 [](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
                   if (so == 1 && sx == 1) {
                     std::memcpy(o, x, n * sizeof(T));
                   } else {
                     for (std::size_t i = 0; i < n; ++i)
                       o[static_cast<std::ptrdiff_t>(i) * so] =
                           x[static_cast<std::ptrdiff_t>(i) * sx];
                   }
                 });
  return out;
}

}  // namespace norva::engine::cpu::numeric::ops
