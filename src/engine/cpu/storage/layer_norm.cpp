// layer_norm and its gradients: shape and element-type checks, dense operands, dispatch.
#include <string>

#include "engine/cpu/numeric/ops/layer_norm.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace ops = numeric::ops;

namespace {

// The operand's trailing axes must be the normalised shape; weight and bias have that shape and
// the operand's element type.
Status check(const CpuStorage& x, std::span<const std::size_t> normalized, const CpuStorage* weight,
             const CpuStorage* bias) {
  // Bool is refused here, before any visit, so in layer_norm the non-float branch only returns an
  // internal error.
  if (x.dtype() == DType::Bool)
    return type_error("Tensor Dtype not supported for this operation: layer_norm");
  std::span<const std::size_t> shape = x.shape();
  // normalized must be non-empty, no longer than the shape, and equal to its trailing axes. For an
  // input of shape (4, 3, 5), normalized (3, 5) or (5) passes, while (5, 3) or (4, 3) fails.
  if (normalized.empty() || normalized.size() > shape.size() ||
      !std::ranges::equal(shape.last(normalized.size()), normalized))
    return value_error("layer_norm: normalized_shape " + shape_str(normalized) +
                       " must equal the trailing axes of the input's shape " + shape_str(shape));
  // weight and bias are each optional; a null pointer skips both the dtype and the shape test for
  // that operand.
  for (auto [p, name] : {std::pair{weight, "weight"}, std::pair{bias, "bias"}}) {
    if (!p) continue;
    if (p->dtype() != x.dtype())
      return value_error("Tensor DType mismatch in layer_norm: the input is " +
                         std::string(dtype_name(x.dtype())) + " but " + name + " is " +
                         std::string(dtype_name(p->dtype())) + "; cast them to one type first.");
    if (!std::ranges::equal(p->shape(), normalized))
      return value_error(std::string("layer_norm: ") + name + " has shape " +
                         shape_str(p->shape()) + " but normalized_shape is " +
                         shape_str(normalized));
  }
  return {};
}

// A row-major array with the elements of `a`: `a` itself when it already is one, else a copy.
template <class T>
const NdArray<T>& row_major(const NdArray<T>& a, NdArray<T>& copy) {
  // The caller owns `copy`, and the returned reference may point into it, so `copy` must outlive
  // every use of the result.
  if (a.dense() && is_row_major(a.shape(), a.strides())) return a;
  copy = ops::copy_to_row_major(a.view());
  return copy;
}

// The elements of a weight or bias as dense binary32 values (empty for a null storage).
template <class T>
std::vector<float> widened(const CpuStorage* s) {
  // A null weight or bias yields an empty vector, which the callers below never read because they
  // pass nullptr in its place.
  if (!s) return {};
  NdArray<T> copy;
  const NdArray<T>& a = row_major(*s->get_if<T>(), copy);
  // check made the weight's shape equal normalized, so this holds exactly n = numel(normalized)
  // values.
  std::vector<float> out(a.numel());
  ops::load_row(a.data(), 1, out.size(), out.data());
  if constexpr (std::is_same_v<T, float>)
    if (out.size()) std::memcpy(out.data(), a.data(), out.size() * sizeof(float));
  return out;
}

template <class T>
CpuStorage narrowed(const std::vector<float>& v, std::span<const std::size_t> shape) {
  // The binary32 results are rounded back to T once, into a new row-major array of the normalised
  // shape.
  auto out = NdArray<T>::row_major(Shape(shape));
  if (!v.empty()) ops::store_row(v.data(), out.data(), v.size());
  return CpuStorage(std::move(out));
}

}  // namespace

Result<CpuStorage> CpuStorage::layer_norm(std::span<const std::size_t> normalized,
                                          const CpuStorage* weight, const CpuStorage* bias,
                                          float eps, std::vector<float>* stats) const {
  if (auto ok = check(*this, normalized, weight, bias); !ok) return std::unexpected(ok.error());
  // The operand is made row-major first, so each run of n consecutive elements forms one row. For
  // x of shape (4, 3, 5) and normalized (3, 5), n = 15 and rows = 4.
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      return internal_error("layer_norm reached a Bool operand");
    } else {
      NdArray<T> copy;
      const NdArray<T>& x = row_major(a, copy);
      std::size_t n = cpu::numel(normalized);
      // A zero extent in normalized makes n = 0; rows then becomes 0 instead of dividing by zero.
      std::size_t rows = n ? x.numel() / n : 0;
      std::vector<float> w = widened<T>(weight), b = widened<T>(bias);
      auto out = NdArray<T>::row_major(x.shape());
      // stats holds two floats per row and is sized even when rows is 0, so backward_layer_norm's
      // size test later sees exactly 2 * rows.
      if (stats) stats->assign(2 * rows, 0.0f);
      if (rows)
        ops::layer_norm(x.data(), rows, n, weight ? w.data() : nullptr, bias ? b.data() : nullptr,
                        eps, stats ? stats->data() : nullptr, out.data());
      return CpuStorage(std::move(out));
    }
  });
}

Result<LayerNormGrads> CpuStorage::backward_layer_norm(const CpuStorage& grad,
                                                       std::span<const std::size_t> normalized,
                                                       const CpuStorage* weight,
                                                       std::span<const float> stats, bool need_x,
                                                       bool need_weight, bool need_bias) const {
  // The gradient must match the forward input in dtype and shape; either operand may be strided,
  // since both are made row-major below.
  if (grad.dtype() != dtype() || !(grad.shape() == shape())) return grad_mismatch();
  return visit(*this, [&](const auto& a) -> Result<LayerNormGrads> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      return internal_error("layer_norm's gradient reached a Bool operand");
    } else {
      NdArray<T> xcopy, gcopy;
      const NdArray<T>& x = row_major(a, xcopy);
      const NdArray<T>& g = row_major(*grad.get_if<T>(), gcopy);
      std::size_t n = cpu::numel(normalized);
      std::size_t rows = n ? x.numel() / n : 0;
      // stats must be the vector filled by layer_norm on an input of this shape; any other length
      // fails here before the kernel could read past it.
      if (stats.size() != 2 * rows)
        return internal_error("layer_norm's gradient lost its row statistics");
      std::vector<float> w = widened<T>(weight);
      std::optional<NdArray<T>> dx;
      if (need_x) dx.emplace(NdArray<T>::row_major(x.shape()));
      // Weight and bias gradients start at zero with n entries, and only when asked for; otherwise
      // they stay empty and nullptr is passed.
      std::vector<float> dw(need_weight ? n : 0, 0.0f), db(need_bias ? n : 0, 0.0f);
      if (rows)
        ops::layer_norm_backward(x.data(), g.data(), rows, n, weight ? w.data() : nullptr,
                                 stats.data(), dx ? dx->data() : nullptr,
                                 need_weight ? dw.data() : nullptr,
                                 need_bias ? db.data() : nullptr);
      LayerNormGrads out;
      if (dx) out.x.emplace(std::move(*dx));
      // The binary32 weight and bias gradients are rounded once to T and given the normalised
      // shape.
      if (need_weight) out.weight.emplace(narrowed<T>(dw, normalized));
      if (need_bias) out.bias.emplace(narrowed<T>(db, normalized));
      return out;
    }
  });
}

}  // namespace norva::engine::cpu::storage
