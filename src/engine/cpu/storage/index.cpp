// Selection by an integer array, and the gradient of indexing.
#include "engine/cpu/numeric/backward/index.hpp"
#include "engine/cpu/numeric/ops/index.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

// Each element type gets its own instantiation. view_layout derives, from the plan and this
// array's strides, an element offset plus the shape and strides of the view that
// numeric::ops::gather then reads.
Result<CpuStorage> CpuStorage::gather(const IndexPlan& plan) const {
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    ViewLayout v = view_layout(plan, a.strides());
    ArrayView<T> view{a.data() + v.offset, std::move(v.shape), std::move(v.strides)};
    return CpuStorage(numeric::ops::gather(view, plan));
  });
}

Result<CpuStorage> CpuStorage::index_backward(const IndexPlan& plan,
                                              std::span<const std::size_t> input_shape) const {
  return visit(*this, [&](const auto& g) -> Result<CpuStorage> {
    // The numeric backward routine receives g's view, the same plan that gather used and the
    // forward input's shape, and wrap converts what it returns into a storage result.
    return wrap(numeric::backward::index_backward(g.view(), plan, input_shape));
  });
}

}  // namespace norva::engine::cpu::storage
