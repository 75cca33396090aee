// softmax, log_softmax and the losses: argument checks, element-type checks and dispatch.
#include <algorithm>
#include <string>

#include "engine/cpu/numeric/ops/loss.hpp"
#include "engine/cpu/numeric/ops/softmax.hpp"
#include "engine/cpu/storage/axes.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace ops = numeric::ops;

namespace {

// A type error shared by the operations here that reject an element type.
std::unexpected<Error> unsupported(const char* op) {
  return type_error(std::string("Tensor Dtype not supported for this operation: ") + op);
}

// Calls f(const NdArray<T>&) for a float storage.
template <class F>
Result<CpuStorage> on_float(const CpuStorage& s, const char* op, F&& f) {
  // Runs f only for float element types and gives the type error for every other one.
  return visit(s, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (is_float_v<T>)
      return f(a);
    else
      return unsupported(op);
  });
}

Result<CpuStorage> row_function(const CpuStorage& s, std::ptrdiff_t axis, bool log) {
  const char* op = log ? "log_softmax" : "softmax";
  // The axis is normalized before the Bool check, but its error is returned after it, so a Bool
  // storage always reports the type error first.
  auto a = normalize_axis(axis, s.ndim(), log ? "apply log_softmax along" : "apply softmax along");
  if (s.dtype() == DType::Bool) return unsupported(op);
  if (!a) return std::unexpected(std::move(a.error()));
  return on_float(s, op, [&](const auto& x) -> Result<CpuStorage> {
    return CpuStorage(ops::softmax(x.view(), *a, log));
  });
}

Result<CpuStorage> row_function_grad(const CpuStorage& x, const CpuStorage& g, std::ptrdiff_t axis,
                                     bool log) {
  // Element types are checked before the axis, and the gradient must share the input's float type
  // so get_if<T> below is non-null.
  if (g.dtype() == DType::Bool || g.dtype() != x.dtype()) return grad_mismatch();
  auto a = normalize_axis(axis, x.ndim(), log ? "apply log_softmax along" : "apply softmax along");
  if (!a) return std::unexpected(std::move(a.error()));
  // The gradient must have exactly the input's shape.
  if (!(g.shape() == x.shape()))
    return runtime_error(std::string("Shape mismatch in ") + (log ? "log_softmax" : "softmax") +
                         " backward: grad " + shape_str(g.shape()) + " vs input " +
                         shape_str(x.shape()));
  return on_float(x, "softmax", [&](const auto& xv) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(xv)>::value_type;
    return CpuStorage(ops::softmax_backward(g.get_if<T>()->view(), xv.view(), *a, log));
  });
}

// The logits need a class axis; class indices one per row, each below the number of classes.
Status check_logits(const CpuStorage& logits) {
  // Bool logits are refused first, and then a 0-d storage, which has no class axis.
  if (logits.dtype() == DType::Bool) return unsupported("cross_entropy");
  if (logits.ndim() == 0)
    return value_error("cross_entropy needs logits with a class axis (the last one), got shape []");
  return {};
}

// The last logits axis holds the classes. For logits [4,10], the target must have shape [4], with
// each index in [0,10).
Status check_indices(const CpuStorage& logits, const ClassIndices& t) {
  if (auto ok = check_logits(logits); !ok) return ok;
  std::span<const std::size_t> shape = logits.shape();
  std::span<const std::size_t> rows = shape.first(shape.size() - 1);
  if (!std::ranges::equal(t.shape, rows))
    return value_error("cross_entropy: the target's shape " + shape_str(t.shape) +
                       " must be the logits' shape without the class axis, " + shape_str(rows));
  auto classes = static_cast<std::int64_t>(shape.back());
  // Every target value is checked, so the kernel only receives valid class indices.
  for (std::int64_t v : t.values)
    if (v < 0 || v >= classes)
      return value_error("cross_entropy: class index " + std::to_string(v) +
                         " is out of range for " + std::to_string(classes) + " classes");
  return {};
}

// Probability targets must match the logits exactly in element type and shape.
Status check_probs(const CpuStorage& logits, const CpuStorage& probs) {
  if (auto ok = check_logits(logits); !ok) return ok;
  if (probs.dtype() != logits.dtype()) return arith_mismatch(logits.dtype(), probs.dtype());
  if (!(probs.shape() == logits.shape()))
    return value_error("cross_entropy: class probabilities of shape " + shape_str(probs.shape()) +
                       " must have the logits' shape " + shape_str(logits.shape()));
  return {};
}

// The single element of a 0-d (or one-element) gradient, widened.
template <class T>
Result<float> scalar_grad(const CpuStorage& g, const char* op) {
  // get_if<T> is null when the gradient's element type differs from the logits' type T.
  const auto* a = g.get_if<T>();
  if (!a) return grad_mismatch();
  // Any single-element shape, such as [] or [1,1], is accepted; anything else fails.
  if (a->numel() != 1)
    return runtime_error(std::string("Shape mismatch in ") + op + " backward: grad " +
                         shape_str(a->shape()) + " vs result []");
  // The single value is widened to float for the backward kernels.
  return widen(a->data()[0]);
}

}  // namespace

Result<CpuStorage> CpuStorage::softmax(std::ptrdiff_t axis) const {
  return row_function(*this, axis, false);
}
Result<CpuStorage> CpuStorage::log_softmax(std::ptrdiff_t axis) const {
  return row_function(*this, axis, true);
}
Result<CpuStorage> CpuStorage::backward_softmax(const CpuStorage& grad, std::ptrdiff_t axis) const {
  return row_function_grad(*this, grad, axis, false);
}
Result<CpuStorage> CpuStorage::backward_log_softmax(const CpuStorage& grad,
                                                    std::ptrdiff_t axis) const {
  return row_function_grad(*this, grad, axis, true);
}

// The two cross_entropy overloads differ only in which target pointer is set in CrossEntropyInput:
// indices here and probabilities below, with the other left null.
Result<CpuStorage> CpuStorage::cross_entropy(const ClassIndices& target) const {
  if (auto ok = check_indices(*this, target); !ok) return std::unexpected(std::move(ok.error()));
  return on_float(*this, "cross_entropy", [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    auto v = x.view();
    return CpuStorage(
        ops::cross_entropy(ops::CrossEntropyInput<T>{v, target.values.data(), nullptr}));
  });
}

Result<CpuStorage> CpuStorage::cross_entropy(const CpuStorage& probs) const {
  if (auto ok = check_probs(*this, probs); !ok) return std::unexpected(std::move(ok.error()));
  return on_float(*this, "cross_entropy", [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    auto v = x.view();
    auto p = probs.get_if<T>()->view();
    return CpuStorage(ops::cross_entropy(ops::CrossEntropyInput<T>{v, nullptr, &p}));
  });
}

Result<CpuStorage> CpuStorage::backward_cross_entropy(const CpuStorage& grad,
                                                      const ClassIndices& target) const {
  if (auto ok = check_indices(*this, target); !ok) return std::unexpected(std::move(ok.error()));
  return on_float(*this, "cross_entropy", [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    // The gradient is checked inside the visit, so it must have the logits' element type T.
    auto g = scalar_grad<T>(grad, "cross_entropy");
    if (!g) return std::unexpected(std::move(g.error()));
    auto v = x.view();
    // Only the logits' gradient is kept, because class indices have no gradient.
    return CpuStorage(
        ops::cross_entropy_backward(ops::CrossEntropyInput<T>{v, target.values.data(), nullptr}, *g)
            .first);
  });
}

// With probability targets, both the logits and the probabilities receive a gradient, returned as
// a pair in that order.
Result<StoragePair> CpuStorage::backward_cross_entropy(const CpuStorage& grad,
                                                       const CpuStorage& probs) const {
  if (auto ok = check_probs(*this, probs); !ok) return std::unexpected(std::move(ok.error()));
  return visit(*this, [&](const auto& x) -> Result<StoragePair> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    if constexpr (is_float_v<T>) {
      auto g = scalar_grad<T>(grad, "cross_entropy");
      if (!g) return std::unexpected(std::move(g.error()));
      auto v = x.view();
      auto p = probs.get_if<T>()->view();
      auto r = ops::cross_entropy_backward(ops::CrossEntropyInput<T>{v, nullptr, &p}, *g);
      return StoragePair{CpuStorage(std::move(r.first)), CpuStorage(std::move(r.second))};
    } else {
      return unsupported("cross_entropy");
    }
  });
}

Result<CpuStorage> CpuStorage::mse_loss(const CpuStorage& target) const {
  // When either side is Bool, differing types report a type mismatch, and two Bool operands report
  // an unsupported type.
  if (dtype() == DType::Bool || target.dtype() == DType::Bool) {
    if (dtype() != target.dtype()) return arith_mismatch(dtype(), target.dtype());
    return unsupported("mse_loss");
  }
  if (dtype() != target.dtype()) return arith_mismatch(dtype(), target.dtype());
  return on_float(*this, "mse_loss", [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    // target.get_if<T>() is non-null because both element types were checked to be equal.
    return wrap(ops::mse_loss(a.view(), target.get_if<T>()->view()));
  });
}

Result<StoragePair> CpuStorage::backward_mse_loss(const CpuStorage& grad,
                                                  const CpuStorage& target) const {
  // The input, gradient and target must all share one float element type.
  if (grad.dtype() == DType::Bool || dtype() != grad.dtype() || target.dtype() != grad.dtype())
    return grad_mismatch();
  return visit(*this, [&](const auto& a) -> Result<StoragePair> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (is_float_v<T>) {
      auto g = scalar_grad<T>(grad, "mse_loss");
      if (!g) return std::unexpected(std::move(g.error()));
      // The kernel returns the gradients of both the input and the target.
      return wrap(ops::mse_loss_backward(a.view(), target.get_if<T>()->view(), *g));
    } else {
      return grad_mismatch();
    }
  });
}

}  // namespace norva::engine::cpu::storage
