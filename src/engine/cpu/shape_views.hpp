// The layouts of the shape views: reshape, permutations of the axes, squeeze, expand_dims,
// flatten, broadcast_to and split. Each takes an array's shape and strides and gives the shape
// and strides (and, for the pieces of a split, the first element) through which a view walks the
// same elements; nothing is copied here. The rules and error kinds are NumPy's: a negative axis
// counts from the end, an axis out of range is an IndexError naming the axis and the argument,
// a shape or value that does not fit is a ValueError.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/cpu/array.hpp"
#include "util/error.hpp"

namespace norva::engine::cpu {

using AxisOrder = SmallVec<std::size_t, 6>;

// One axis of `op`'s argument `arg` (negative counts from the end) against `ndim` axes.
Result<std::size_t> view_axis(std::ptrdiff_t axis, std::size_t ndim, const char* op,
                              const char* arg);

// The strides of `new_shape` that walk the elements of an array of `shape` and `strides` in the
// same row-major order, or nullopt when no strides can (the reshape must copy). The element
// counts are equal. NumPy's rule: the same shape keeps its strides; a row-major array gets
// row-major strides (all zero when an extent is 0, as every empty array has); otherwise runs of
// axes that are contiguous with each other may be split and merged (NumPy's attempt at a reshape
// without a copy), and axes of extent 1 take the stride of the axis before them.
std::optional<Strides> reshape_strides(std::span<const std::size_t> shape,
                                       std::span<const std::ptrdiff_t> strides,
                                       std::span<const std::size_t> new_shape);

// A permutation of all `ndim` axes (negative ones count from the end), for permute: as many axes
// as the array has, each once.
Result<AxisOrder> permutation(std::span<const std::ptrdiff_t> axes, std::size_t ndim);

// The exchange of axes dim0 and dim1 of `ndim` axes (transpose: no negative axes).
Result<AxisOrder> transposition(std::size_t dim0, std::size_t dim1, std::size_t ndim);

// The axes squeeze keeps, in order: all but the given axes (each of extent 1), or all but the
// axes of extent 1 when `axes` is nullopt.
Result<AxisOrder> squeeze_kept(std::span<const std::size_t> shape,
                               const std::optional<std::span<const std::ptrdiff_t>>& axes);

// The shape of expand_dims: axes of extent 1 inserted at the given positions of the result
// (negative ones counting from the end of the result).
Result<Shape> expanded_shape(std::span<const std::size_t> shape,
                             std::span<const std::ptrdiff_t> axes);

// The shape of flatten: the axes from start_axis to end_axis (inclusive) merged into one. A
// zero-dimensional array counts as one axis of extent 1.
Result<Shape> flattened_shape(std::span<const std::size_t> shape, std::ptrdiff_t start_axis,
                              std::ptrdiff_t end_axis);

// The strides of a view of an array of `shape` and `strides` broadcast to `target`: the leading
// axes it lacks and its axes of extent 1 get stride 0 (as NumPy's broadcast_to gives them), the
// others keep theirs. A target it does not broadcast to is a ValueError.
Result<Strides> broadcast_strides(std::span<const std::size_t> shape,
                                  std::span<const std::ptrdiff_t> strides,
                                  std::span<const std::size_t> target);

// The positions [begin, end) of the pieces of a split of an axis of `extent`, by NumPy's rules:
// `sections` equal pieces (which must divide the extent), or the pieces between the split
// points (each point clipped into the axis as a slice bound is; a piece whose end lies before
// its beginning is empty).
struct SplitPiece {
  std::size_t begin, end;
};
Result<std::vector<SplitPiece>> split_sections(std::size_t extent, std::ptrdiff_t sections);
std::vector<SplitPiece> split_points(std::size_t extent, std::span<const std::ptrdiff_t> points);

}  // namespace norva::engine::cpu
