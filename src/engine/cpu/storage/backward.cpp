// Gradient kernels: element-type checks and dispatch.
#include "engine/cpu/numeric/backward/binary.hpp"
#include "engine/cpu/numeric/backward/unbroadcast.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace nb = numeric::backward;

// The lambda gets the gradient, this operand and rhs, unpacked to one element type by
// dispatch_grad. The result pairs a gradient for each operand.
Result<StoragePair> CpuStorage::backward_mul(const CpuStorage& grad, const CpuStorage& rhs) const {
  return dispatch_grad(grad, *this, rhs, [](const auto& g, const auto& a, const auto& b) {
    return nb::mul_backward(g, a, b);
  });
}

Result<StoragePair> CpuStorage::backward_div(const CpuStorage& grad, const CpuStorage& rhs) const {
  return dispatch_grad(grad, *this, rhs, [](const auto& g, const auto& a, const auto& b) {
    return nb::div_backward(g, a, b);
  });
}

// Only the left operand's gradient is computed here, as a single storage.
Result<CpuStorage> CpuStorage::backward_div_lhs(const CpuStorage& grad,
                                                const CpuStorage& rhs) const {
  return dispatch_grad(grad, *this, rhs, [](const auto& g, const auto& a, const auto& b) {
    return nb::div_backward_lhs(g, a, b);
  });
}

// The gradient is reduced to `shape` through a view. A Bool element type is a TypeError.
Result<CpuStorage> CpuStorage::sum_to_shape(std::span<const std::size_t> shape) const {
  return visit(*this, [&](const auto& g) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(g)>::value_type;
    if constexpr (is_float_v<T>)
      return wrap(nb::sum_to_shape(g.view(), shape));
    else
      return type_error("Gradients of Bool tensors cannot be summed.");
  });
}

}  // namespace norva::engine::cpu::storage
