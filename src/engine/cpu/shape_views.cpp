/*
 * Normalises axis arguments and derives the axis orders, shapes, strides and element ranges of
 * views over an existing array, reporting bad arguments as Result errors that name the operation
 * and the argument. view_axis maps every signed axis to an index first, and permutation,
 * squeeze_kept, expanded_shape and flattened_shape pass their axes through it, turning a repeat
 * into repeated_axis's error. reshape_strides returns nullopt, not an error, when the new shape
 * cannot step through the old elements.
 */
#include "engine/cpu/shape_views.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace norva::engine::cpu {

namespace {

// One axis gives "1 dimension"; any other count is plural.
std::string axis_count(std::size_t ndim) {
  return std::to_string(ndim) + (ndim == 1 ? " dimension" : " dimensions");
}

std::unexpected<Error> repeated_axis(const char* op, std::size_t axis) {
  return value_error(std::string(op) + ": repeated axis " + std::to_string(axis) +
                     " in argument 'axis'");
}

}  // namespace

Result<std::size_t> view_axis(std::ptrdiff_t axis, std::size_t ndim, const char* op,
                              const char* arg) {
  auto n = static_cast<std::ptrdiff_t>(ndim);
  // A negative axis counts from the end, so -1 with ndim 3 becomes 2; with ndim 0, no axis passes.
  std::ptrdiff_t a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n)
    return fail(ErrorKind::Index, std::string("Dimension out of range: ") + op + " got axis " +
                                      std::to_string(axis) + " in argument '" + arg +
                                      "' for a tensor with " + axis_count(ndim));
  return static_cast<std::size_t>(a);
}

std::optional<Strides> reshape_strides(std::span<const std::size_t> shape,
                                       std::span<const std::ptrdiff_t> strides,
                                       std::span<const std::size_t> new_shape) {
  // An unchanged shape keeps the strides as given, and a row-major operand gets row-major strides
  // for any new shape.
  if (std::ranges::equal(shape, new_shape)) return Strides(strides);
  if (is_row_major(shape, strides)) return row_major_strides(new_shape);
  // The axes of extent 1 never step: leave them out of the old layout.
  Shape old;
  Strides old_strides;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    old.push_back(shape[i]);
    old_strides.push_back(strides[i]);
  }
  const std::size_t on = old.size(), nn = new_shape.size();
  Strides out(nn, 0);
  // Groups of old axes [oi, oj) and new axes [ni, nj) that hold the same number of elements: the
  // old ones must walk one contiguous run, which the new ones then split row-major.
  std::size_t oi = 0, oj = 1, ni = 0, nj = 1;
  // Example: shape [2, 6] with strides [12, 1] to [2, 3, 2]. The 2 matches 2 and takes stride 12;
  // then 3 grows by the next 2 to meet 6, the last new axis of that group takes stride 1 and the
  // one before it takes 1 * 2 = 2, giving [12, 2, 1].
  while (ni < nn && oi < on) {
    std::size_t np = new_shape[ni], op = old[oi];
    // The side holding fewer elements grows until the products agree, which needs both shapes to
    // hold the same number of elements.
    while (np != op) {
      if (np < op)
        np *= new_shape[nj++];
      else
        op *= old[oj++];
    }
    // Each old axis in a group must step over exactly the next one: shape [4, 3] with strides [1,
    // 4] to [12] fails, because 1 differs from 3 * 4.
    for (std::size_t k = oi; k + 1 < oj; ++k)
      if (old_strides[k] != static_cast<std::ptrdiff_t>(old[k + 1]) * old_strides[k + 1])
        return std::nullopt;
    out[nj - 1] = old_strides[oj - 1];
    for (std::size_t k = nj - 1; k > ni; --k)
      out[k - 1] = out[k] * static_cast<std::ptrdiff_t>(new_shape[k]);
    // The next group starts just after this one, with its end index one further on.
    ni = nj++;
    oi = oj++;
  }
  // Trailing axes of extent 1 take the stride of the last axis placed.
  std::ptrdiff_t last = ni >= 1 ? out[ni - 1] : 1;
  // When every old extent is 1, no group forms, ni stays 0 and every new stride is 1.
  for (std::size_t k = ni; k < nn; ++k) out[k] = last;
  return out;
}

Result<AxisOrder> permutation(std::span<const std::ptrdiff_t> axes, std::size_t ndim) {
  // There must be exactly ndim axes; order[i] names the source axis that becomes axis i.
  if (axes.size() != ndim)
    return value_error("permute: argument 'axes' has " + std::to_string(axes.size()) +
                       " axes but the tensor has " + axis_count(ndim) +
                       "; give each axis exactly once");
  AxisOrder order(ndim);
  SmallVec<std::uint8_t, 8> seen(ndim, 0);
  for (std::size_t i = 0; i < ndim; ++i) {
    auto a = view_axis(axes[i], ndim, "permute", "axes");
    if (!a) return std::unexpected(std::move(a.error()));
    // seen catches two spellings of one axis, such as 0 and -3 with ndim 3.
    if (seen[*a]) return repeated_axis("permute", *a);
    seen[*a] = 1;
    order[i] = *a;
  }
  return order;
}

Result<AxisOrder> transposition(std::size_t dim0, std::size_t dim1, std::size_t ndim) {
  // Both dims are already non-negative here, and equal dims give the identity order.
  if (dim0 >= ndim || dim1 >= ndim) {
    std::size_t bad = dim0 >= ndim ? dim0 : dim1;
    return fail(ErrorKind::Index, "Dimension out of range: cannot transpose axis " +
                                      std::to_string(bad) + " of a tensor with " +
                                      std::to_string(ndim) + " dimensions");
  }
  AxisOrder order(ndim);
  for (std::size_t i = 0; i < ndim; ++i) order[i] = i;
  std::swap(order[dim0], order[dim1]);
  return order;
}

Result<AxisOrder> squeeze_kept(std::span<const std::size_t> shape,
                               const std::optional<std::span<const std::ptrdiff_t>>& axes) {
  const std::size_t n = shape.size();
  SmallVec<std::uint8_t, 8> drop(n, 0);
  // Without axes, every extent-1 axis is dropped; with axes, only the listed ones are, and each
  // must have extent 1.
  if (!axes) {
    for (std::size_t i = 0; i < n; ++i) drop[i] = shape[i] == 1;
  } else {
    for (std::ptrdiff_t axis : *axes) {
      auto a = view_axis(axis, n, "squeeze", "axis");
      if (!a) return std::unexpected(std::move(a.error()));
      if (drop[*a]) return repeated_axis("squeeze", *a);
      if (shape[*a] != 1)
        return value_error(
            "squeeze: cannot select an axis to squeeze out which has size not "
            "equal to one: axis " +
            std::to_string(*a) + " of shape " + shape_str(shape) + " (argument 'axis')");
      drop[*a] = 1;
    }
  }
  // The kept axes stay in their original order.
  AxisOrder kept;
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) kept.push_back(i);
  return kept;
}

Result<Shape> expanded_shape(std::span<const std::size_t> shape,
                             std::span<const std::ptrdiff_t> axes) {
  // Axes are positions in the result, so they normalise against ndim plus their count: shape [2,
  // 3] with axes [0, -1] gives n = 4, inserts at 0 and 3, and yields [1, 2, 3, 1].
  const std::size_t n = shape.size() + axes.size();
  SmallVec<std::uint8_t, 8> inserted(n, 0);
  for (std::ptrdiff_t axis : axes) {
    auto a = view_axis(axis, n, "expand_dims", "axis");
    if (!a) return std::unexpected(std::move(a.error()));
    if (inserted[*a]) return repeated_axis("expand_dims", *a);
    inserted[*a] = 1;
  }
  Shape out(n);
  for (std::size_t i = 0, k = 0; i < n; ++i) out[i] = inserted[i] ? 1 : shape[k++];
  return out;
}

Result<Shape> flattened_shape(std::span<const std::size_t> shape, std::ptrdiff_t start_axis,
                              std::ptrdiff_t end_axis) {
  // A 0-d shape counts as one axis, so start and end of 0 or -1 pass, and the result is [1].
  const std::size_t n = std::max<std::size_t>(shape.size(), 1);
  auto s = view_axis(start_axis, n, "flatten", "start_axis");
  if (!s) return std::unexpected(std::move(s.error()));
  auto e = view_axis(end_axis, n, "flatten", "end_axis");
  if (!e) return std::unexpected(std::move(e.error()));
  if (*s > *e)
    return value_error("flatten: argument 'start_axis' (axis " + std::to_string(*s) +
                       ") comes after argument 'end_axis' (axis " + std::to_string(*e) + ")");
  if (shape.empty()) return Shape{1};
  Shape out;
  for (std::size_t i = 0; i < *s; ++i) out.push_back(shape[i]);
  // Every shape's product of non-zero extents fits the machine word, so the merged extent does.
  std::size_t merged = 1;
  // Example: [2, 3, 4] from axis 1 to -1 merges 3 * 4 and gives [2, 12].
  for (std::size_t i = *s; i <= *e; ++i) merged *= shape[i];
  out.push_back(merged);
  for (std::size_t i = *e + 1; i < shape.size(); ++i) out.push_back(shape[i]);
  return out;
}

Result<Strides> broadcast_strides(std::span<const std::size_t> shape,
                                  std::span<const std::ptrdiff_t> strides,
                                  std::span<const std::size_t> target) {
  auto refuse = [&] {
    return value_error("broadcast_to: cannot broadcast a tensor of shape " + shape_str(shape) +
                       " to shape " + shape_str(target) + " (argument 'shape')");
  };
  // A target with fewer axes, or one whose element count checked_numel rejects, refuses the
  // broadcast.
  if (target.size() < shape.size()) return refuse();
  if (!checked_numel(target)) return refuse();
  // Source axes line up with the trailing target axes and new leading axes keep stride 0, so [3,
  // 1] with strides [1, 1] to [2, 3, 4] gives [0, 1, 0].
  const std::size_t lead = target.size() - shape.size();
  Strides out(target.size(), 0);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    std::size_t want = target[lead + i];
    // An extent-1 axis broadcasts even to a target extent of 0.
    if (shape[i] == 1) continue;  // stride 0, whatever the target extent
    if (shape[i] != want) return refuse();
    out[lead + i] = strides[i];
  }
  return out;
}

Result<std::vector<SplitPiece>> split_sections(std::size_t extent, std::ptrdiff_t sections) {
  if (sections <= 0)
    return value_error(
        "split: number sections must be larger than 0 (argument "
        "'indices_or_sections' is " +
        std::to_string(sections) + ")");
  auto count = static_cast<std::size_t>(sections);
  // Extent 6 in 3 sections gives [0, 2), [2, 4) and [4, 6); extent 0 gives count pieces of [0, 0).
  if (extent % count)
    return value_error("split: array split does not result in an equal division: an axis of " +
                       std::to_string(extent) + " into " + std::to_string(count) +
                       " sections (argument 'indices_or_sections')");
  std::vector<SplitPiece> pieces;
  // Checking before resize reports a Memory error where resize would otherwise throw.
  if (count > pieces.max_size()) return fail(ErrorKind::Memory, "split: too many sections to hold");
  pieces.resize(count);
  const std::size_t step = extent / count;
  for (std::size_t i = 0; i < count; ++i) pieces[i] = {i * step, (i + 1) * step};
  return pieces;
}

std::vector<SplitPiece> split_points(std::size_t extent, std::span<const std::ptrdiff_t> points) {
  // A split point is a slice bound with step 1: negative counts from the end, then clipped.
  auto e = static_cast<std::ptrdiff_t>(extent);
  // With extent 5, -1 gives 4, -9 clips to 0 and 7 clips to 5.
  auto bound = [e](std::ptrdiff_t v) -> std::size_t {
    if (v < 0) v = std::max<std::ptrdiff_t>(v + e, 0);
    return static_cast<std::size_t>(std::min(v, e));
  };
  // n points give n + 1 pieces, the last ending at the extent.
  std::vector<SplitPiece> pieces(points.size() + 1);
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= points.size(); ++i) {
    std::size_t end = i < points.size() ? bound(points[i]) : extent;
    // An empty piece starts at 0, so that its first element is never outside the axis.
    pieces[i] = end > begin ? SplitPiece{begin, end} : SplitPiece{0, 0};
    // begin follows each bound even after an empty piece: points [3, 1] on extent 5 give [0, 3),
    // [0, 0) and [1, 5).
    begin = end;
  }
  return pieces;
}

}  // namespace norva::engine::cpu
