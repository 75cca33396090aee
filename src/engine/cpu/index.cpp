#include "engine/cpu/index.hpp"

#include <cstdint>
#include <string>

namespace norva::engine::cpu {

namespace {

using Kind = IndexItem::Kind;

std::unexpected<Error> out_of_bounds(std::ptrdiff_t index, std::size_t axis, std::size_t size) {
  return fail(ErrorKind::Index, "index " + std::to_string(index) + " is out of bounds for axis " +
                                    std::to_string(axis) + " with size " + std::to_string(size));
}

// A position along an axis of `extent`, negative counting from the end; exact for every extent
// (an axis of 2^63 or more, which only a tensor without elements has, included).
Result<std::size_t> position(std::ptrdiff_t index, std::size_t axis, std::size_t extent) {
  const IndexBound e = extent;
  const IndexBound p = index < 0 ? index + e : IndexBound{index};
  if (p < 0 || p >= e) return out_of_bounds(index, axis, extent);
  return static_cast<std::size_t>(p);
}

// Python's slice adjustment in exact arithmetic: clamps start and stop into the axis and counts
// the positions.
IndexPlan::Axis slice_axis(std::size_t axis, std::size_t extent, IndexBound start, IndexBound stop,
                           IndexBound step, std::size_t& first) {
  const IndexBound e = extent;
  auto clamp = [&](IndexBound v) {
    if (v < 0) {
      v += e;
      if (v < 0) v = step < 0 ? -1 : 0;
    } else if (v >= e) {
      v = step < 0 ? e - 1 : e;
    }
    return v;
  };
  start = clamp(start);
  stop = clamp(stop);
  IndexBound count = 0;
  if (step < 0) {
    if (stop < start) count = (start - stop - 1) / -step + 1;
  } else if (start < stop) {
    count = (stop - start - 1) / step + 1;
  }
  // With at most one position the step never moves; 1 keeps the view's stride small. A step
  // beyond the machine word moves more than once only along an axis beyond it, which has no
  // elements: its stride is then 0.
  std::ptrdiff_t view_step = 1;
  if (count > 1)
    view_step = step > PTRDIFF_MAX || step < -PTRDIFF_MAX ? 0 : static_cast<std::ptrdiff_t>(step);
  first = count ? static_cast<std::size_t>(start) : 0;
  return IndexPlan::Axis{axis, view_step, static_cast<std::size_t>(count)};
}

}  // namespace

Shape IndexPlan::view_shape() const {
  Shape s(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) s[i] = axes[i].extent;
  return s;
}

Shape IndexPlan::result_shape() const {
  if (!gather) return view_shape();
  Shape s;
  if (gather_front)
    for (std::size_t e : positions_shape) s.push_back(e);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (i != gather_axis)
      s.push_back(axes[i].extent);
    else if (!gather_front)
      for (std::size_t e : positions_shape) s.push_back(e);
  }
  return s;
}

Result<IndexPlan> resolve_index(std::span<const std::size_t> shape, const IndexKey& key) {
  const std::size_t n = shape.size();
  std::size_t consumed = 0, ellipses = 0;
  for (const IndexItem& it : key.items) {
    if (it.kind == Kind::Ellipsis)
      ++ellipses;
    else if (it.kind != Kind::NewAxis)
      ++consumed;
  }
  if (ellipses > 1)
    return fail(ErrorKind::Index, "an index can only have a single ellipsis ('...')");
  if (consumed > n)
    return fail(ErrorKind::Index, "too many indices for tensor: tensor is " + std::to_string(n) +
                                      "-dimensional, but " + std::to_string(consumed) +
                                      " were indexed");

  IndexPlan plan;
  plan.start.resize(n, 0);
  std::size_t ax = 0;
  auto whole = [&](std::size_t a) { plan.axes.push_back({a, 1, shape[a]}); };
  // Positions in the item list of the first and last integer or array entry, and whether a slice,
  // None or the ellipsis lies between them (NumPy's separated advanced indices).
  std::ptrdiff_t first_adv = -1, last_adv = -1;
  bool separated = false;
  for (std::size_t k = 0; k < key.items.size(); ++k) {
    const IndexItem& it = key.items[k];
    switch (it.kind) {
      case Kind::Int: {
        auto p = position(static_cast<std::ptrdiff_t>(it.start), ax, shape[ax]);
        if (!p) return std::unexpected(std::move(p.error()));
        plan.start[ax++] = *p;
        break;
      }
      case Kind::Slice: {
        std::size_t first = 0;
        plan.axes.push_back(slice_axis(ax, shape[ax], it.start, it.stop, it.step, first));
        plan.start[ax++] = first;
        break;
      }
      case Kind::NewAxis:
        plan.axes.push_back({IndexPlan::kNewAxis, 0, 1});
        break;
      case Kind::Ellipsis:
        for (std::size_t r = n - consumed; r-- > 0;) whole(ax++);
        break;
      case Kind::Array: {
        plan.gather = true;
        plan.gather_axis = plan.axes.size();
        plan.positions_shape = key.array_shape;
        plan.positions.resize(key.array.size());
        for (std::size_t i = 0; i < key.array.size(); ++i) {
          auto p = position(key.array[i], ax, shape[ax]);
          if (!p) return std::unexpected(std::move(p.error()));
          plan.positions[i] = *p;
        }
        whole(ax++);
        break;
      }
    }
    bool advanced = it.kind == Kind::Int || it.kind == Kind::Array;
    if (advanced) {
      if (first_adv >= 0 && last_adv + 1 != static_cast<std::ptrdiff_t>(k)) separated = true;
      if (first_adv < 0) first_adv = static_cast<std::ptrdiff_t>(k);
      last_adv = static_cast<std::ptrdiff_t>(k);
    }
  }
  while (ax < n) whole(ax++);
  plan.gather_front = plan.gather && separated;
  return plan;
}

ViewLayout view_layout(const IndexPlan& plan, std::span<const std::ptrdiff_t> strides) {
  ViewLayout v;
  v.shape.resize(plan.axes.size());
  v.strides.resize(plan.axes.size());
  bool empty = false;
  for (std::size_t i = 0; i < plan.axes.size(); ++i) {
    const IndexPlan::Axis& a = plan.axes[i];
    v.shape[i] = a.extent;
    empty = empty || a.extent == 0;
  }
  // A view with elements lies inside an operand with elements, whose offsets all fit the machine
  // word. A view without elements addresses nothing: its positions may lie beyond the word (an
  // axis of 2^63 or more), so it gets offset 0 and a stride only where the product fits.
  if (!empty)
    for (std::size_t i = 0; i < plan.start.size(); ++i)
      v.offset += static_cast<std::ptrdiff_t>(plan.start[i]) * strides[i];
  for (std::size_t i = 0; i < plan.axes.size(); ++i) {
    const IndexPlan::Axis& a = plan.axes[i];
    std::ptrdiff_t st = 0;
    if (a.source != IndexPlan::kNewAxis && __builtin_mul_overflow(strides[a.source], a.step, &st))
      st = 0;
    v.strides[i] = st;
  }
  return v;
}

}  // namespace norva::engine::cpu
