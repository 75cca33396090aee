// Gradient of indexing: zeros of the operand's shape with the incoming gradient in the selected
// positions. A basic index (a view) selects each position at most once, so the gradient is copied
// there; a selection by an integer array may repeat a position, and the gradients of a repeated
// position are summed (16-bit gradients accumulate in binary32 and round once; Bool gradients,
// which only pass through shape operations, combine by logical or).
#pragma once

#include <type_traits>

#include "engine/cpu/elements.hpp"
#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/index.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"

namespace norva::engine::cpu::numeric::backward {

namespace index_detail {

// The basic view of `acc` (a fresh row-major array of the operand's shape) that the index selected.
template <class A>
MutView<A> selected_view(NdArray<A>& acc, const IndexPlan& plan) {
  ViewLayout v = view_layout(plan, acc.strides());
  return MutView<A>{acc.data() + v.offset, std::move(v.shape), std::move(v.strides)};
}

// acc[view of the selection] += grad, position by position.
template <class A, class T>
void scatter_add(NdArray<A>& acc, const ArrayView<T>& grad, const IndexPlan& plan) {
  MutView<A> view = selected_view(acc, plan);
  ops::Selection sel(plan, view.strides, grad.strides);
  ops::walk_selection(plan, sel, grad.data, view.data,
                      [](const T* g, std::ptrdiff_t sg, A* o, std::ptrdiff_t so, std::size_t n) {
                        for (std::size_t i = 0; i < n; ++i) {
                          auto k = static_cast<std::ptrdiff_t>(i);
                          if constexpr (std::is_same_v<T, Bool8>)
                            o[k * so].v |= g[k * sg].v;
                          else
                            o[k * so] += widen(g[k * sg]);
                        }
                      });
}

}  // namespace index_detail

template <class T>
KResult<NdArray<T>> index_backward(const ArrayView<T>& grad, const IndexPlan& plan,
                                   std::span<const std::size_t> input_shape) {
  using namespace index_detail;
  if (!(grad.shape == plan.result_shape()))
    return kfail("Shape mismatch in index backward: grad " + shape_str(grad.shape) +
                 " vs indexed " + shape_str(plan.result_shape()));
  Shape shape(input_shape);
  if (!plan.gather) {
    NdArray<T> out = NdArray<T>::filled(shape, T{});
    MutView<T> view = selected_view(out, plan);
    if (numel(view.shape))
      copy_elements(view.shape, grad.data, grad.strides, view.data, view.strides, sizeof(T));
    return out;
  }
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, Bool8>) {
    NdArray<T> out = NdArray<T>::filled(shape, T{});
    scatter_add(out, grad, plan);
    return out;
  } else {
    NdArray<float> acc = NdArray<float>::filled(shape, 0.0f);
    scatter_add(acc, grad, plan);
    return ops::narrow_array<T>(acc);
  }
}

}  // namespace norva::engine::cpu::numeric::backward
