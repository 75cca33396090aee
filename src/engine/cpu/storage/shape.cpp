// zeros_like and ones_like; reshape's copy and the strides of its views; the copies that
// gradients of the shape views are made of (permute, place_pieces).
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace {
template <class T>
T one();
template <>
f16 one<f16>() {
  return f16{0x3C00};
}
template <>
bf16 one<bf16>() {
  return bf16{0x3F80};
}
template <>
float one<float>() {
  return 1.0f;
}
template <>
Bool8 one<Bool8>() {
  return Bool8{1};
}
}  // namespace

CpuStorage CpuStorage::zeros_like() const {
  return visit(*this, [](const auto& a) {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    return CpuStorage(NdArray<T>::filled(a.shape(), T{}));
  });
}

CpuStorage CpuStorage::ones_like() const {
  return visit(*this, [](const auto& a) {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    return CpuStorage(NdArray<T>::filled(a.shape(), one<T>()));
  });
}

namespace {

std::unexpected<Error> reshape_count_error(std::span<const std::size_t> from, std::size_t count,
                                           std::span<const std::size_t> to) {
  return value_error("Error while reshape: cannot reshape array of shape " + shape_str(from) +
                     " (" + std::to_string(count) + " elements) into shape " + shape_str(to) +
                     ": incompatible shapes");
}

// A zero extent makes the product 0 however large the others are; only a product of the non-zero
// extents that overflows the machine word fails.
bool same_count(std::span<const std::size_t> shape, std::size_t count) {
  auto c = element_count(shape);
  return c && *c == count;
}

}  // namespace

Result<CpuStorage> CpuStorage::reshape(std::span<const std::size_t> shape) const {
  if (!same_count(shape, numel())) return reshape_count_error(this->shape(), numel(), shape);
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    // A row-major operand keeps its buffer order; any other layout is copied in logical
    // row-major order, so the result is always row-major.
    auto out = is_row_major(a.shape(), a.strides()) ? a.clone()
                                                    : numeric::ops::copy_to_row_major(a.view());
    Shape s(shape);
    Strides st = row_major_strides(s);
    out.set_layout(std::move(s), std::move(st));
    return CpuStorage(std::move(out));
  });
}

Result<std::optional<Strides>> CpuStorage::reshape_strides(
    std::span<const std::size_t> shape) const {
  if (!same_count(shape, numel())) return reshape_count_error(this->shape(), numel(), shape);
  return cpu::reshape_strides(this->shape(), strides(), shape);
}

CpuStorage CpuStorage::permute(std::span<const std::size_t> order) const {
  return visit(*this, [&](const auto& a) {
    // The copy is dense (a view gets dense strides in its own axis order): reorder its axes.
    auto out = a.clone();
    Shape s(order.size());
    Strides st(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      s[i] = out.shape()[order[i]];
      st[i] = out.strides()[order[i]];
    }
    out.set_layout(std::move(s), std::move(st));
    return CpuStorage(std::move(out));
  });
}

Result<CpuStorage> CpuStorage::place_pieces(DType dtype, std::span<const std::size_t> shape,
                                            std::size_t axis, std::span<const SplitPiece> pieces,
                                            std::span<const CpuStorage* const> grads) {
  std::size_t covered = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!grads[i]) continue;
    if (grads[i]->dtype() != dtype)
      return internal_error("a split piece's gradient has another element type");
    covered += pieces[i].end - pieces[i].begin;
  }
  auto place = [&](auto zero) -> Result<CpuStorage> {
    using T = decltype(zero);
    // Zeros first only where some position gets no piece's gradient.
    auto out = covered == shape[axis] ? NdArray<T>::row_major(Shape(shape))
                                      : NdArray<T>::filled(Shape(shape), zero);
    if (out.numel() == 0) return CpuStorage(std::move(out));
    Shape region(shape);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!grads[i] || pieces[i].end == pieces[i].begin) continue;
      const auto* g = grads[i]->get_if<T>();
      region[axis] = pieces[i].end - pieces[i].begin;
      if (!std::ranges::equal(g->shape(), region))
        return internal_error("a split piece's gradient has another shape");
      T* first = out.data() + static_cast<std::ptrdiff_t>(pieces[i].begin) * out.strides()[axis];
      copy_elements(region, g->data(), g->strides(), first, out.strides(), sizeof(T));
    }
    return CpuStorage(std::move(out));
  };
  switch (dtype) {
    case DType::F16:
      return place(f16{});
    case DType::BF16:
      return place(bf16{});
    case DType::F32:
      return place(0.0f);
    case DType::Bool:
      return place(Bool8{});
  }
  return internal_error("unknown element type");
}

}  // namespace norva::engine::cpu::storage
