// Reductions and their gradients: axis checks, element-type checks and dispatch.
#include "engine/cpu/numeric/backward/reduction.hpp"
#include "engine/cpu/numeric/ops/reduce.hpp"
#include "engine/cpu/storage/axes.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace ops = numeric::ops;
using loops::Extremum;

// Maps a possibly negative axis into [0, ndim): with ndim 3, axis -1 gives 2, while 3 or -4 give
// an Index error. When ndim is 0 every axis fails, because n is 0. `what` is spliced into the
// message as a verb phrase.
Result<std::size_t> normalize_axis(std::ptrdiff_t axis, std::size_t ndim, const char* what) {
  auto n = static_cast<std::ptrdiff_t>(ndim);
  std::ptrdiff_t a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n)
    return fail(ErrorKind::Index, std::string("Dimension out of range: cannot ") + what + " axis " +
                                      std::to_string(axis) + " of a tensor with " +
                                      std::to_string(ndim) + " dimensions");
  return static_cast<std::size_t>(a);
}

Result<ops::AxisMask> reduction_mask(const Axes& axes, std::size_t ndim, const char* op) {
  // When no axis list is given, every axis is reduced. An empty list gives an all-zero mask, which
  // reduces nothing.
  if (!axes) return ops::AxisMask(ndim, 1);
  ops::AxisMask mask(ndim, 0);
  for (std::ptrdiff_t axis : *axes) {
    auto a = normalize_axis(axis, ndim, "reduce");
    // The Index error from normalize_axis is passed on unchanged.
    if (!a) return std::unexpected(std::move(a.error()));
    // Duplicates are detected after normalization, so on a 3-d tensor {1, -2} both land on axis 1
    // and are refused.
    if (mask[*a])
      return value_error(std::string("Duplicate axis in ") + op + ": axis " + std::to_string(*a) +
                         " is given more than once");
    mask[*a] = 1;
  }
  return mask;
}

namespace {

// A type error shared by every reduction that rejects the storage's element type.
std::unexpected<Error> unsupported(const char* op) {
  return type_error(std::string("Tensor Dtype not supported for this operation: ") + op);
}

// Calls f(const NdArray<T>&, mask) for a float storage, after the axis checks.
template <class F>
Result<CpuStorage> float_reduction(const CpuStorage& s, const Axes& axes, const char* op, F&& f) {
  // Bool is refused before the axes are checked, so a Bool storage with bad axes reports the type
  // error, not the axis error.
  if (s.dtype() == DType::Bool) return unsupported(op);
  auto mask = reduction_mask(axes, s.ndim(), op);
  if (!mask) return std::unexpected(std::move(mask.error()));
  // visit runs the lambda for the stored element type. The if constexpr means f is only
  // instantiated for float T, and any other type gets the type error.
  return visit(s, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (is_float_v<T>)
      return f(a, *mask);
    else
      return unsupported(op);
  });
}

Result<CpuStorage> extremum(const CpuStorage& s, const Axes& axes, bool keepdims, Extremum which,
                            const char* op) {
  return float_reduction(
      s, axes, op, [&](const auto& a, const ops::AxisMask& mask) -> Result<CpuStorage> {
        // No identity: a reduced axis of extent 0 is refused (even when the result has no elements,
        // as NumPy and PyTorch do).
        bool empty = false;
        // Only reduced axes matter. For shape [2,0], reducing axis 1 is refused, while reducing
        // axis 0 alone passes and yields an empty result of shape [0].
        for (std::size_t i = 0; i < a.ndim(); ++i) empty |= mask[i] && a.shape()[i] == 0;
        if (empty)
          return value_error(std::string("Cannot take the ") + op +
                             " of no elements: the reduced axes of a tensor of shape " +
                             shape_str(a.shape()) + " hold none");
        return CpuStorage(ops::reduce_extremum(a.view(), mask, keepdims, which));
      });
}

Result<CpuStorage> logical(const CpuStorage& s, const Axes& axes, bool keepdims, bool any,
                           const char* op) {
  // any and all accept only Bool8 storages, and every float type is refused. The type check comes
  // before the axis check.
  const auto* a = s.get_if<Bool8>();
  if (!a) return unsupported(op);
  auto mask = reduction_mask(axes, s.ndim(), op);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return CpuStorage(ops::reduce_logical(a->view(), *mask, keepdims, any));
}

// Gradient of sum or mean. `shape` is the forward input's shape, so the mask is checked against
// the input's rank, not the gradient's. The op name only selects messages and the kernel's mode.
Result<CpuStorage> spread(const CpuStorage& grad, std::span<const std::size_t> shape,
                          const Axes& axes, bool keepdims, bool mean) {
  const char* op = mean ? "mean" : "sum";
  auto mask = reduction_mask(axes, shape.size(), op);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return visit(grad, [&](const auto& g) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(g)>::value_type;
    if constexpr (is_float_v<T>)
      return wrap(numeric::backward::spread_backward(op, g.view(), shape, *mask, keepdims, mean));
    else
      return grad_mismatch();
  });
}

Result<CpuStorage> extremum_grad(const CpuStorage& x, const CpuStorage& grad, const Axes& axes,
                                 bool keepdims, Extremum which, const char* op) {
  // The input and gradient must share one float element type. This is what makes x.get_if<T>()
  // non-null inside the visit below.
  if (grad.dtype() == DType::Bool || x.dtype() != grad.dtype()) return grad_mismatch();
  auto mask = reduction_mask(axes, x.ndim(), op);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return visit(grad, [&](const auto& g) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(g)>::value_type;
    if constexpr (is_float_v<T>)
      return wrap(numeric::backward::extremum_backward(op, g.view(), x.get_if<T>()->view(), *mask,
                                                       keepdims, which));
    else
      return grad_mismatch();
  });
}

// Without an axis, the index is the position among all elements flattened in row-major order. With
// an axis, one index is produced per position of the other axes.
Result<IndexArray> arg(const CpuStorage& s, std::optional<std::ptrdiff_t> axis, bool keepdims,
                       Extremum which) {
  const char* op = which == Extremum::Max ? "argmax" : "argmin";
  std::span<const std::size_t> shape = s.shape();
  const std::size_t ndim = shape.size();
  // A zero-dimensional storage counts as one axis of one element (axis 0 or -1), as in NumPy.
  std::size_t ax = 0;
  if (axis) {
    // A 0-d storage is checked as if it had one axis, so 0 and -1 are accepted and other values
    // fail.
    auto a = normalize_axis(*axis, ndim == 0 ? 1 : ndim, "reduce");
    if (!a) return std::unexpected(std::move(a.error()));
    ax = *a;
  }
  // The extent is the length searched: 1 for 0-d, the axis length when an axis is given, and the
  // total count otherwise. Shape [3,0] with axis 0 gives extent 3 and an empty result of shape
  // [0], while no axis gives extent 0 and an error.
  std::size_t extent = ndim == 0 ? 1 : axis ? shape[ax] : s.numel();
  if (extent == 0)
    return value_error(std::string("attempt to get ") + op + " of an empty sequence: " +
                       (axis ? "axis " + std::to_string(ax) + " of a tensor of shape "
                             : std::string("a tensor of shape ")) +
                       shape_str(shape) + " has no elements");
  IndexArray r;
  // With an axis, only that axis is dropped, or kept as 1 under keepdims. Without one, every axis
  // is. For [2,3,4], axis 1 gives [2,4] or [2,1,4], and no axis gives [] or [1,1,1].
  for (std::size_t i = 0; i < ndim; ++i) {
    if (axis && i != ax)
      r.shape.push_back(shape[i]);
    else if (keepdims)
      r.shape.push_back(1);
  }
  r.values.resize(numel(r.shape));
  if (ndim == 0) {
    // numel of the empty shape is one element here, so this write relies on values having size 1.
    r.values[0] = 0;
    return r;
  }
  visit(s, [&](const auto& a) {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    auto run = [&](const ArrayView<T>& v, std::size_t along) {
      // Bool8 takes its own kernel, and every float type takes the generic one.
      if constexpr (std::is_same_v<T, Bool8>)
        ops::arg_along_bool(v, along, which, r.values.data());
      else
        ops::arg_along(v, along, which, r.values.data());
    };
    if (axis) {
      run(a.view(), ax);
      return;
    }
    // Over all elements: the position in row-major order of the flattened elements.
    if (is_row_major(a.shape(), a.strides())) {
      run(ArrayView<T>{a.data(), Shape{a.numel()}, Strides{1}}, 0);
    } else {
      NdArray<T> c = ops::copy_to_row_major(a.view());
      run(ArrayView<T>{c.data(), Shape{c.numel()}, Strides{1}}, 0);
    }
  });
  return r;
}

Result<CpuStorage> moment(const CpuStorage& s, const Axes& axes, bool keepdims, double ddof,
                          const char* op, bool root, bool lse) {
  return float_reduction(s, axes, op, [&](const auto& a, const ops::AxisMask& mask) {
    // lse selects logsumexp, which ignores ddof and root. Otherwise root turns the variance into a
    // standard deviation.
    if (lse) return Result<CpuStorage>(CpuStorage(ops::reduce_logsumexp(a.view(), mask, keepdims)));
    return Result<CpuStorage>(CpuStorage(ops::reduce_var(a.view(), mask, keepdims, ddof, root)));
  });
}

Result<CpuStorage> moment_grad(const CpuStorage& x, const CpuStorage& grad,
                               const CpuStorage* result, const Axes& axes, bool keepdims,
                               double ddof, numeric::backward::Moment kind, const char* op) {
  // The forward result is passed only for std, and when present it must also match the gradient's
  // element type.
  if (grad.dtype() == DType::Bool || x.dtype() != grad.dtype() ||
      (result && result->dtype() != grad.dtype()))
    return grad_mismatch();
  auto mask = reduction_mask(axes, x.ndim(), op);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return visit(grad, [&](const auto& g) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(g)>::value_type;
    if constexpr (is_float_v<T>) {
      ArrayView<T> rv;
      // rv stays default-constructed, and no pointer to it is passed, when there is no forward
      // result.
      if (result) rv = result->get_if<T>()->view();
      return wrap(numeric::backward::moment_backward(op, g.view(), x.get_if<T>()->view(),
                                                     result ? &rv : nullptr, *mask, keepdims, ddof,
                                                     kind));
    } else {
      return grad_mismatch();
    }
  });
}

}  // namespace

Result<CpuStorage> CpuStorage::sum(const Axes& axes, bool keepdims) const {
  return float_reduction(*this, axes, "sum", [&](const auto& a, const ops::AxisMask& mask) {
    // sum and mean differ only in the last flag given to reduce_sum.
    return Result<CpuStorage>(CpuStorage(ops::reduce_sum(a.view(), mask, keepdims, false)));
  });
}
Result<CpuStorage> CpuStorage::mean(const Axes& axes, bool keepdims) const {
  return float_reduction(*this, axes, "mean", [&](const auto& a, const ops::AxisMask& mask) {
    return Result<CpuStorage>(CpuStorage(ops::reduce_sum(a.view(), mask, keepdims, true)));
  });
}
Result<CpuStorage> CpuStorage::max(const Axes& axes, bool keepdims) const {
  return extremum(*this, axes, keepdims, Extremum::Max, "max");
}
Result<CpuStorage> CpuStorage::min(const Axes& axes, bool keepdims) const {
  return extremum(*this, axes, keepdims, Extremum::Min, "min");
}
Result<CpuStorage> CpuStorage::any(const Axes& axes, bool keepdims) const {
  return logical(*this, axes, keepdims, true, "any");
}
Result<CpuStorage> CpuStorage::all(const Axes& axes, bool keepdims) const {
  return logical(*this, axes, keepdims, false, "all");
}

// Called on the gradient storage. `shape` is the shape of the tensor that was summed.
Result<CpuStorage> CpuStorage::backward_sum(std::span<const std::size_t> shape, const Axes& axes,
                                            bool keepdims) const {
  return spread(*this, shape, axes, keepdims, false);
}
Result<CpuStorage> CpuStorage::backward_mean(std::span<const std::size_t> shape, const Axes& axes,
                                             bool keepdims) const {
  return spread(*this, shape, axes, keepdims, true);
}
// Called on the forward input, with the incoming gradient as an argument. The kernel is given
// both.
Result<CpuStorage> CpuStorage::backward_max(const CpuStorage& grad, const Axes& axes,
                                            bool keepdims) const {
  return extremum_grad(*this, grad, axes, keepdims, Extremum::Max, "max");
}
Result<CpuStorage> CpuStorage::backward_min(const CpuStorage& grad, const Axes& axes,
                                            bool keepdims) const {
  return extremum_grad(*this, grad, axes, keepdims, Extremum::Min, "min");
}

Result<IndexArray> CpuStorage::argmax(std::optional<std::ptrdiff_t> axis, bool keepdims) const {
  return arg(*this, axis, keepdims, Extremum::Max);
}
Result<IndexArray> CpuStorage::argmin(std::optional<std::ptrdiff_t> axis, bool keepdims) const {
  return arg(*this, axis, keepdims, Extremum::Min);
}
Result<CpuStorage> CpuStorage::var(const Axes& axes, bool keepdims, double ddof) const {
  return moment(*this, axes, keepdims, ddof, "var", false, false);
}
Result<CpuStorage> CpuStorage::stddev(const Axes& axes, bool keepdims, double ddof) const {
  return moment(*this, axes, keepdims, ddof, "std", true, false);
}
Result<CpuStorage> CpuStorage::logsumexp(const Axes& axes, bool keepdims) const {
  // logsumexp has no ddof, so 0.0 is passed only to fill the shared signature.
  return moment(*this, axes, keepdims, 0.0, "logsumexp", false, true);
}
Result<CpuStorage> CpuStorage::backward_var(const CpuStorage& grad, const Axes& axes, bool keepdims,
                                            double ddof) const {
  return moment_grad(*this, grad, nullptr, axes, keepdims, ddof, numeric::backward::Moment::Var,
                     "var");
}
// The standard-deviation gradient also receives the forward result, while var and logsumexp pass
// none.
Result<CpuStorage> CpuStorage::backward_stddev(const CpuStorage& grad, const CpuStorage& result,
                                               const Axes& axes, bool keepdims, double ddof) const {
  return moment_grad(*this, grad, &result, axes, keepdims, ddof, numeric::backward::Moment::Std,
                     "std");
}
Result<CpuStorage> CpuStorage::backward_logsumexp(const CpuStorage& grad, const Axes& axes,
                                                  bool keepdims) const {
  return moment_grad(*this, grad, nullptr, axes, keepdims, 0.0,
                     numeric::backward::Moment::LogSumExp, "logsumexp");
}

}  // namespace norva::engine::cpu::storage
