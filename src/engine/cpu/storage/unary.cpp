// The one-operand functions of engine/cpu/unary.hpp and their gradients: element-type checks and
// dispatch, shared by every function.
#include "engine/cpu/numeric/backward/unary.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

// Chooses by element type at compile time. Float storage goes to numeric::ops::unary with fn and
// param. Any other type gets a type error naming the function from its kUnaryFns row, so the float
// kernel is never instantiated for it.
Result<CpuStorage> CpuStorage::unary(UnaryFn fn, UnaryParams param) const {
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (is_float_v<T>)
      return CpuStorage(numeric::ops::unary(a, fn, param));
    else
      return type_error(std::string("Tensor Dtype not supported for this operation: ") +
                        unary_info(fn).name);
  });
}

Result<CpuStorage> CpuStorage::backward_unary(UnaryFn fn, UnaryParams param,
                                              const CpuStorage& grad) const {
  // After this check the gradient and the input share one non-Bool dtype. That is why the visit
  // below can fetch the input's array with get_if<T>() using the gradient's T.
  if (grad.dtype() == DType::Bool || dtype() != grad.dtype())
    return type_error("DType mismatch between gradient and input during unary backward pass.");
  return visit(grad, [&](const auto& g) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(g)>::value_type;
    if constexpr (is_float_v<T>)
      return wrap(numeric::backward::unary_backward(fn, param, g.view(), get_if<T>()->view()));
    else
      return internal_error("unreachable: Bool gradient");
  });
}

}  // namespace norva::engine::cpu::storage
