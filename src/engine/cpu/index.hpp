// Indexing a tensor: the entries of an index as the binding hands them over, and their
// resolution against a shape into a basic view (integers, slices, new axes, an ellipsis) and an
// optional selection along one axis by an integer array.
//
// The rules are NumPy's: an integer picks one position and drops the axis (negative counts from
// the end); a slice keeps the axis with any non-zero step; None inserts an axis of extent 1; one
// ellipsis stands for as many full slices as the other entries leave; axes the index does not
// reach are kept whole. An integer array (any number of axes) selects positions along one axis,
// and its axes take that axis's place in the result; when integers stand apart from the array
// with a slice, None or the ellipsis between them (together they are NumPy's "advanced" indices,
// separated), the array's axes come first instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/cpu/array.hpp"
#include "util/error.hpp"

namespace norva::engine::cpu {

// A position, slice bound or step, exact for every extent (up to 2^64 - 1) and its negation.
__extension__ typedef __int128 IndexBound;

// Beyond every extent: slice bounds and steps of larger magnitude are held as +-kFarBound (they
// clamp to the same position of any axis), and an omitted bound is the one in the direction away
// from the step.
inline constexpr IndexBound kFarBound = IndexBound{1} << 64;

struct IndexItem {
  enum class Kind : std::uint8_t { Int, Slice, NewAxis, Ellipsis, Array };
  Kind kind = Kind::Int;
  // Int: the position in `start` (a machine word). Slice: start, stop and step (not 0), clamped
  // into [-kFarBound, kFarBound]; the slice is adjusted to the axis in exact arithmetic.
  IndexBound start = 0, stop = 0, step = 1;
};

struct IndexKey {
  SmallVec<IndexItem, 8> items;
  // The values (any sign) and the shape (at least one axis) of the one integer array, when an
  // item is an Array.
  std::vector<std::ptrdiff_t> array;
  Shape array_shape;
};

// An index resolved against one shape.
struct IndexPlan {
  static constexpr std::size_t kNewAxis = static_cast<std::size_t>(-1);
  // One axis of the basic view: the operand axis it walks (kNewAxis for an inserted axis), the
  // step through that axis and the view's extent.
  struct Axis {
    std::size_t source;
    std::ptrdiff_t step;
    std::size_t extent;
  };
  // Per operand axis: the position of the view's first element (0 along an axis the view walks
  // none of).
  SmallVec<std::size_t, 8> start;
  SmallVec<Axis, 8> axes;
  // The selection by an integer array, when the index has one: along view axis `gather_axis`,
  // the positions (normalised to 0 .. extent - 1) laid out in `positions_shape`.
  bool gather = false;
  std::size_t gather_axis = 0;
  bool gather_front = false;  // the array's axes lead the result
  std::vector<std::size_t> positions;
  Shape positions_shape;

  Shape view_shape() const;
  Shape result_shape() const;
};

// Resolves `key` against `shape`. Failures are IndexError values with NumPy's wording (too many
// indices, a second ellipsis, a position out of bounds naming the axis and its size).
Result<IndexPlan> resolve_index(std::span<const std::size_t> shape, const IndexKey& key);

// The basic view of an array of the resolved shape with `strides`: the offset of its first
// element (in elements, from the array's element at index 0 of every axis), its shape and strides
// (an inserted axis has stride 0).
struct ViewLayout {
  std::ptrdiff_t offset = 0;
  Shape shape;
  Strides strides;
};
ViewLayout view_layout(const IndexPlan& plan, std::span<const std::ptrdiff_t> strides);

}  // namespace norva::engine::cpu
