// concatenate and stack, and the slices that carry their gradients back to the parts.
//
// The result is row-major; part i fills the block of positions [offset_i, offset_i + extent_i)
// along the joined axis. Each part is copied straight into its block through the plan of
// copy_elements, which merges every run that the part and the block share: a row-major part
// joined along axis 0 is one memcpy, one joined along the last axis a memcpy per row.
#include <cstring>
#include <string>

#include "engine/cpu/storage/axes.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace {

std::string part(std::size_t i) {
  return "tensors[" + std::to_string(i) + "]";
}

// The common element type of the parts, or the mismatch error naming the first part that differs.
Status same_dtype(std::span<const CpuStorage* const> parts, const char* op) {
  DType d = parts[0]->dtype();
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i]->dtype() != d)
      return value_error(std::string("Tensor DType mismatch in ") + op + ": " + part(0) + " is " +
                         std::string(dtype_name(d)) + " but " + part(i) + " is " +
                         std::string(dtype_name(parts[i]->dtype())) +
                         "; cast them to one type first.");
  return {};
}

// Copies each part (with its own shape and strides, stride 0 on an inserted axis) into the block
// of `out` that starts `offset` positions along `axis`.
template <class T>
void fill_blocks(NdArray<T>& out, std::span<const CpuStorage* const> parts, std::size_t axis,
                 std::span<const Shape> shapes, std::span<const Strides> strides) {
  // Row-major parts: for each position of the axes before `axis`, each part's next run in turn,
  // so that the result is written once from start to end.
  bool row_major = true;
  for (std::size_t i = 0; i < parts.size() && row_major; ++i)
    row_major = parts[i]->get_if<T>()->dense() && is_row_major(shapes[i], strides[i]);
  if (row_major) {
    std::span<const std::size_t> shape = out.shape();
    std::size_t outer = cpu::numel(shape.first(axis));
    std::size_t inner = cpu::numel(shape.subspan(axis + 1));
    T* dst = out.data();
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t i = 0; i < parts.size(); ++i) {
        std::size_t run = shapes[i][axis] * inner;
        if (run) std::memcpy(dst, parts[i]->get_if<T>()->data() + o * run, run * sizeof(T));
        dst += run;
      }
    return;
  }
  std::ptrdiff_t step = out.strides()[axis];
  std::size_t offset = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const NdArray<T>& a = *parts[i]->get_if<T>();
    if (numel(shapes[i]))
      copy_elements(shapes[i], a.data(), strides[i],
                    out.data() + static_cast<std::ptrdiff_t>(offset) * step, out.strides(),
                    sizeof(T));
    offset += shapes[i][axis];
  }
}

Result<CpuStorage> join(std::span<const CpuStorage* const> parts, std::size_t axis,
                        std::span<const Shape> shapes, std::span<const Strides> strides,
                        Shape out_shape) {
  return visit(*parts[0], [&](const auto& first) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(first)>::value_type;
    auto out = NdArray<T>::row_major(std::move(out_shape));
    fill_blocks(out, parts, axis, shapes, strides);
    return CpuStorage(std::move(out));
  });
}

}  // namespace

Result<CpuStorage> CpuStorage::concatenate(std::span<const CpuStorage* const> parts,
                                           std::ptrdiff_t axis) {
  if (parts.empty()) return value_error("concatenate: need at least one tensor to concatenate");
  const CpuStorage& head = *parts[0];
  std::size_t nd = head.ndim();
  if (nd == 0)
    return value_error("concatenate: " + part(0) +
                       " has no axis (a 0-d tensor cannot be concatenated; use stack)");
  auto ax = normalize_axis(axis, nd, "concatenate along");
  if (!ax) return std::unexpected(std::move(ax.error()));
  if (auto ok = same_dtype(parts, "concatenate"); !ok) return std::unexpected(ok.error());
  Shape out_shape = head.shape();
  out_shape[*ax] = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Shape& s = parts[i]->shape();
    if (s.size() != nd)
      return value_error("concatenate: every tensor needs the same number of dimensions, but " +
                         part(0) + " has " + std::to_string(nd) + " and " + part(i) + " has " +
                         std::to_string(s.size()));
    for (std::size_t d = 0; d < nd; ++d)
      if (d != *ax && s[d] != head.shape()[d])
        return value_error("concatenate: shapes must agree except along axis " +
                           std::to_string(*ax) + ", but " + part(i) + " has shape " + shape_str(s) +
                           " and " + part(0) + " has shape " + shape_str(head.shape()) +
                           " (they differ along axis " + std::to_string(d) + ")");
    if (__builtin_add_overflow(out_shape[*ax], s[*ax], &out_shape[*ax]))
      return value_error("concatenate: the joined extent along axis " + std::to_string(*ax) +
                         " exceeds the largest extent");
  }
  std::vector<Shape> shapes;
  std::vector<Strides> strides;
  for (const CpuStorage* p : parts) {
    shapes.push_back(p->shape());
    strides.push_back(p->strides());
  }
  return join(parts, *ax, shapes, strides, std::move(out_shape));
}

Result<CpuStorage> CpuStorage::stack(std::span<const CpuStorage* const> parts,
                                     std::ptrdiff_t axis) {
  if (parts.empty()) return value_error("stack: need at least one tensor to stack");
  const CpuStorage& head = *parts[0];
  std::size_t nd = head.ndim() + 1;
  auto n = static_cast<std::ptrdiff_t>(nd);
  std::ptrdiff_t a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n)
    return fail(ErrorKind::Index, "Dimension out of range: cannot stack tensors of " +
                                      std::to_string(nd - 1) + " dimensions along axis " +
                                      std::to_string(axis) + " (the result has " +
                                      std::to_string(nd) + " dimensions)");
  auto ax = static_cast<std::size_t>(a);
  if (auto ok = same_dtype(parts, "stack"); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (!(parts[i]->shape() == head.shape()))
      return value_error("stack: every tensor needs the same shape, but " + part(i) +
                         " has shape " + shape_str(parts[i]->shape()) + " and " + part(0) +
                         " has shape " + shape_str(head.shape()));
  // Each part gains an axis of extent 1 (stride 0) at `ax`.
  std::vector<Shape> shapes;
  std::vector<Strides> strides;
  for (const CpuStorage* p : parts) {
    Shape s;
    Strides st;
    for (std::size_t d = 0; d <= p->ndim(); ++d) {
      if (d == ax) {
        s.push_back(1);
        st.push_back(0);
      }
      if (d < p->ndim()) {
        s.push_back(p->shape()[d]);
        st.push_back(p->strides()[d]);
      }
    }
    shapes.push_back(std::move(s));
    strides.push_back(std::move(st));
  }
  Shape out_shape = shapes[0];
  out_shape[ax] = parts.size();
  return join(parts, ax, shapes, strides, std::move(out_shape));
}

Result<CpuStorage> CpuStorage::slice_along(std::size_t axis, std::size_t start, std::size_t len,
                                           bool drop_axis) const {
  if (axis >= ndim() || start + len > shape()[axis] || (drop_axis && len != 1))
    return internal_error("a join's gradient slice lies outside the gradient");
  return visit(*this, [&](const auto& g) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(g)>::value_type;
    Shape s = g.shape();
    Strides st = g.strides();
    s[axis] = len;
    const T* first = g.data() + static_cast<std::ptrdiff_t>(start) * st[axis];
    auto out = NdArray<T>::row_major(s);
    if (out.numel()) copy_elements(s, first, st, out.data(), out.strides(), sizeof(T));
    if (drop_axis) {
      Shape kept;
      for (std::size_t d = 0; d < s.size(); ++d)
        if (d != axis) kept.push_back(s[d]);
      Strides rs = row_major_strides(kept);
      out.set_layout(std::move(kept), std::move(rs));
    }
    return CpuStorage(std::move(out));
  });
}

}  // namespace norva::engine::cpu::storage
