/*
 * Reduces strided arrays of float, f16 and bf16 (and Bool8 for any/all and argmax/argmin) over a
 * mask of axes. make_reduce_plan splits the operand's axes into kept and reduced ones, drops
 * extent-1 axes and coalesces the rest. sum_into, extremum_into, moments_into and logsumexp_into
 * then walk that plan in one of two ways. Along runs, each result element scans runs of the
 * innermost reduced axis. Across rows, the innermost kept axis is walked in chunks of 1024 result
 * elements while whole reduced rows are folded in. Per-element kernels come from
 * loops::reduce_table, indexed by element kind, and the public reduce_* functions narrow each
 * binary32 result once.
 */
#include "engine/cpu/numeric/ops/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/softmax.hpp"

namespace norva::engine::cpu::numeric::ops {

namespace {

using loops::Extremum;

// Steps can be negative, so axes are ranked by absolute step.
std::ptrdiff_t magnitude(std::ptrdiff_t s) {
  return s < 0 ? -s : s;
}

// Sorts axes by decreasing |operand step| (stable) and merges an outer axis into its inner
// neighbour where both steps (operand and result) continue the inner run.
SmallVec<PlanAxis, 8> coalesce(SmallVec<PlanAxis, 8> axes) {
  // Insertion sort. An axis moves outward only past a strictly smaller step, so equal steps keep
  // their order.
  for (std::size_t i = 1; i < axes.size(); ++i) {
    PlanAxis v = axes[i];
    std::size_t j = i;
    while (j > 0 && magnitude(axes[j - 1].in) < magnitude(v.in)) {
      axes[j] = axes[j - 1];
      --j;
    }
    axes[j] = v;
  }
  SmallVec<PlanAxis, 8> out;
  // Walks from the innermost (smallest step) axis outward. An axis merges into the run below when
  // its steps equal the run's steps times the run's extent. Example: contiguous 2x3 with operand
  // steps {3,1} and result steps {3,1}: 3 == 1*3 on both sides, giving one axis of extent 6 and
  // step 1. For reduced axes the result step is 0, so only the operand step decides.
  for (std::size_t idx = axes.size(); idx-- > 0;) {
    const PlanAxis& a = axes[idx];
    if (!out.empty()) {
      PlanAxis& inner = out.back();
      auto e = static_cast<std::ptrdiff_t>(inner.extent);
      if (a.in == inner.in * e && a.out == inner.out * e) {
        inner.extent *= a.extent;
        continue;
      }
    }
    out.push_back(a);
  }
  // Back to outermost-first order: callers take back() as the innermost axis.
  std::reverse(out.begin(), out.end());
  return out;
}

// Calls f(operand offset, result offset) for every index of `axes` in odometer order.
template <class F>
void for_each_index(std::span<const PlanAxis> axes, F&& f) {
  // With no axes there is one index at offset 0 (a scalar result, or a reduction over everything).
  std::size_t m = axes.size();
  if (m == 0) {
    f(std::ptrdiff_t{0}, std::ptrdiff_t{0});
    return;
  }
  SmallVec<std::size_t, 8> idx(m, 0);
  std::ptrdiff_t in = 0, out = 0;
  for (;;) {
    f(in, out);
    // Odometer step. Bump the innermost index; on wrap, undo extent*step, reset and carry outward.
    // The walk ends when the outermost axis wraps. f runs once before any extent is checked, so
    // callers settle plans with an extent-0 axis first.
    std::size_t k = m;
    for (;;) {
      if (k == 0) return;
      --k;
      in += axes[k].in;
      out += axes[k].out;
      if (++idx[k] < axes[k].extent) break;
      auto e = static_cast<std::ptrdiff_t>(axes[k].extent);
      in -= axes[k].in * e;
      out -= axes[k].out * e;
      idx[k] = 0;
    }
  }
}

// Product of extents; 1 for no axes.
std::size_t count_of(std::span<const PlanAxis> axes) {
  std::size_t n = 1;
  for (const PlanAxis& a : axes) n *= a.extent;
  return n;
}

// The reduced axes as runs along the innermost one: the outer reduced axes that index the runs,
// and each run's length and step (with nothing reduced, each element is a run of one).
struct InnerRuns {
  std::span<const PlanAxis> runs;
  std::size_t len;
  std::ptrdiff_t step;
};
// The innermost reduced axis becomes the run, and the others index the runs. With nothing reduced,
// runs is empty, so count_of gives one run of length 1.
InnerRuns inner_runs(const ReducePlan& p) {
  std::span<const PlanAxis> red = p.reduced;
  if (red.empty()) return {red, 1, 1};
  return {red.first(red.size() - 1), red.back().extent, red.back().in};
}

// The operand offset of index r of `axes` taken in row-major order.
std::ptrdiff_t offset_of(std::span<const PlanAxis> axes, std::size_t r) {
  // Splits r into mixed-radix digits, innermost axis last. Example: extents {2,3}, steps {10,1},
  // r=4: 4%3=1 gives offset 1 and r=1; then 1%2=1 gives 1*10, for 11.
  std::ptrdiff_t off = 0;
  for (std::size_t k = axes.size(); k-- > 0;) {
    std::size_t e = axes[k].extent;
    off += static_cast<std::ptrdiff_t>(r % e) * axes[k].in;
    r /= e;
  }
  return off;
}

// Column of the reduce table for the element type: 0 f16, 1 bf16, 2 anything else (float here).
template <class T>
constexpr int kind() {
  if constexpr (std::is_same_v<T, f16>)
    return 0;
  else if constexpr (std::is_same_v<T, bf16>)
    return 1;
  else
    return 2;
}

// Offsets count elements; they are scaled by the element size to bytes.
const char* at(const void* base, std::ptrdiff_t offset, std::size_t esize) {
  return static_cast<const char*>(base) + offset * static_cast<std::ptrdiff_t>(esize);
}

// The row walk is used when the fastest axis of the operand is a kept one with at least this
// many elements; shorter rows are summed as strided runs instead.
constexpr std::size_t kMinRow = 16;
// Result elements handled together by the row walk (binary32 buffers of this many elements).
constexpr std::size_t kRowChunk = 1024;
// Rows added one after another before the pairwise combination takes over.
constexpr std::size_t kRowBlock = 16;
// Elements summed into one accumulator, run after run, before the runs are combined pairwise.
constexpr std::size_t kRunGroup = 4096;

// Rows are chosen when the innermost kept axis has the smaller step and at least kMinRow elements.
// Example: contiguous 1000x64 reduced over axis 0 has kept step 1 (extent 64) below reduced step
// 64, so rows. Reduced over axis 1, the reduced step is 1, so runs.
bool use_rows(const ReducePlan& p) {
  if (p.kept.empty() || p.reduced.empty()) return false;
  const PlanAxis& k = p.kept.back();
  return magnitude(k.in) < magnitude(p.reduced.back().in) && k.extent >= kMinRow;
}

// ---- sums ----

template <class T>
struct SumRuns {
  const void* base;
  std::span<const PlanAxis> runs;  // the reduced axes outside the run axis
  std::size_t len;                 // the run axis
  std::ptrdiff_t step;
  loops::SumLoop sum;

  float range(std::size_t lo, std::size_t hi) const {
    // A group of runs totalling at most kRunGroup elements (or one run) is summed in order into
    // one accumulator; larger ranges are halved and their sums added. Example: 100 runs of 100:
    // 10000 splits to 5000, then to 25 runs (2500), summed in order. Starting at -0.0f keeps a sum
    // of only -0.0 elements at -0.0.
    if (hi - lo == 1 || (hi - lo) * len <= kRunGroup) {
      float acc = -0.0f;
      for (std::size_t r = lo; r < hi; ++r)
        acc += sum(at(base, offset_of(runs, r), sizeof(T)), step, len);
      return acc;
    }
    std::size_t mid = lo + (hi - lo) / 2;
    return range(lo, mid) + range(mid, hi);
  }
};

template <class T>
struct SumRows {
  const void* base;  // the first element of the rows' current chunk
  std::span<const PlanAxis> rows;
  std::ptrdiff_t step;  // along a row
  std::size_t width;    // elements of the chunk
  loops::AccumulateLoop accumulate;
  float* scratch;  // one chunk buffer per level of the recursion

  void range(std::size_t lo, std::size_t hi, float* dst, std::size_t level) const {
    // Up to kRowBlock rows are accumulated straight into dst after resetting it to -0.0. Larger
    // ranges split: the first half fills dst, the second fills the scratch slot of this level, and
    // the two are added. Deeper levels use later slots, so no live buffer is overwritten.
    if (hi - lo <= kRowBlock) {
      for (std::size_t j = 0; j < width; ++j) dst[j] = -0.0f;
      for (std::size_t r = lo; r < hi; ++r)
        accumulate(dst, at(base, offset_of(rows, r), sizeof(T)), step, width);
      return;
    }
    std::size_t mid = lo + (hi - lo) / 2;
    float* other = scratch + level * kRowChunk;
    range(lo, mid, dst, level + 1);
    range(mid, hi, other, level + 1);
    for (std::size_t j = 0; j < width; ++j) dst[j] += other[j];
  }
};

// Counts recursion depth by the same ceiling halving as SumRows::range until a block fits
// kRowBlock. Example: 100 rows give 50, 25, 13, so 4 levels.
std::size_t levels_for(std::size_t rows) {
  std::size_t levels = 1;
  while (rows > kRowBlock) {
    rows = (rows + 1) / 2;
    ++levels;
  }
  return levels;
}

}  // namespace

// Masked axes are dropped, or kept as extent 1 with keepdims. Example: {2,3,4} reduced over axis 1
// gives {2,4}, or {2,1,4}.
Shape reduced_shape(std::span<const std::size_t> shape, const AxisMask& mask, bool keepdims) {
  Shape out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (!mask[i])
      out.push_back(shape[i]);
    else if (keepdims)
      out.push_back(1);
  }
  return out;
}

// Axes are read innermost first, so out_step builds row-major result steps; extent-1 axes add no
// index and are skipped. Reduced axes get result step 0. A zero-extent kept axis marks an empty
// result, and a zero-extent reduced axis makes count 0.
ReducePlan make_reduce_plan(std::span<const std::size_t> shape,
                            std::span<const std::ptrdiff_t> strides, const AxisMask& mask) {
  ReducePlan p;
  SmallVec<PlanAxis, 8> kept, reduced;
  std::ptrdiff_t out_step = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    std::size_t e = shape[i];
    if (mask[i]) {
      p.count *= e;
      if (e != 1) reduced.push_back({e, strides[i], 0});
    } else {
      if (e == 0) p.empty_result = true;
      if (e != 1) kept.push_back({e, strides[i], out_step});
      out_step *= static_cast<std::ptrdiff_t>(e);
    }
  }
  p.kept = coalesce(std::move(kept));
  p.reduced = coalesce(std::move(reduced));
  return p;
}

// Writes binary32 sums at the plan's result offsets. An empty reduction gives +0.
template <class T>
void sum_into(const T* data, const ReducePlan& p, float* out) {
  if (p.empty_result) return;
  if (p.count == 0) {
    for_each_index(p.kept, [&](std::ptrdiff_t, std::ptrdiff_t o) { out[o] = 0.0f; });
    return;
  }
  const loops::ReduceTable& table = loops::reduce_table();
  constexpr int t = kind<T>();
  if (!use_rows(p)) {
    // Along runs. With nothing reduced, each element is a run of one.
    const auto [runs, len, step] = inner_runs(p);
    std::size_t nruns = count_of(runs);
    for_each_index(p.kept, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
      // Each result element gets its own SumRuns at its operand offset.
      SumRuns<T> s{at(data, in, sizeof(T)), runs, len, step, table.sum[t]};
      out[o] = s.range(0, nruns);
    });
    return;
  }
  // Across rows: the innermost kept axis runs along the rows, in chunks.
  const PlanAxis& row = p.kept.back();
  std::span<const PlanAxis> outer = std::span<const PlanAxis>(p.kept).first(p.kept.size() - 1);
  std::size_t nrows = p.count;
  std::size_t levels = levels_for(nrows);
  // One chunk buffer for the result plus one scratch slot per level.
  std::vector<float> buffers((levels + 1) * kRowChunk);
  float* dst = buffers.data();
  float* scratch = dst + kRowChunk;
  for_each_index(outer, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
    for (std::size_t c0 = 0; c0 < row.extent; c0 += kRowChunk) {
      std::size_t width = std::min(kRowChunk, row.extent - c0);
      auto c = static_cast<std::ptrdiff_t>(c0);
      SumRows<T> s{at(data, in + c * row.in, sizeof(T)),
                   p.reduced,
                   row.in,
                   width,
                   table.accumulate[t],
                   scratch};
      s.range(0, nrows, dst, 0);
      // Result steps along the row may not be 1 (for a transposed operand), so results are
      // scattered with row.out.
      float* res = out + o + c * row.out;
      for (std::size_t j = 0; j < width; ++j)
        res[static_cast<std::ptrdiff_t>(j) * row.out] = dst[j];
    }
  });
}

// Compares elements as int32 keys from the table's loops and converts the winner back through
// key_to_f32_bits. The start key is the lowest int32 for Max and the highest for Min. A zero count
// leaves out untouched.
template <class T>
void extremum_into(const T* data, const ReducePlan& p, Extremum which, float* out) {
  if (p.empty_result || p.count == 0) return;
  const loops::ReduceTable& table = loops::reduce_table();
  constexpr int t = kind<T>();
  int w = static_cast<int>(which);
  std::int32_t init = which == Extremum::Max ? std::numeric_limits<std::int32_t>::min()
                                             : std::numeric_limits<std::int32_t>::max();
  auto value = [](std::int32_t key) { return bits_to_f32(loops::key_to_f32_bits(key)); };
  if (!use_rows(p)) {
    const auto [runs, len, step] = inner_runs(p);
    loops::KeyLoop key = table.key[t][w];
    for_each_index(p.kept, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
      std::int32_t k = init;
      // The running key passes from run to run through the key loop.
      for_each_index(runs, [&](std::ptrdiff_t r, std::ptrdiff_t) {
        k = key(at(data, in + r, sizeof(T)), step, len, k);
      });
      out[o] = value(k);
    });
    return;
  }
  const PlanAxis& row = p.kept.back();
  std::span<const PlanAxis> outer = std::span<const PlanAxis>(p.kept).first(p.kept.size() - 1);
  std::vector<std::int32_t> acc(kRowChunk);
  loops::KeyAccumulateLoop accumulate = table.key_accumulate[t][w];
  for_each_index(outer, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
    for (std::size_t c0 = 0; c0 < row.extent; c0 += kRowChunk) {
      std::size_t width = std::min(kRowChunk, row.extent - c0);
      auto c = static_cast<std::ptrdiff_t>(c0);
      // Each chunk restarts from init, then every reduced row is folded in at its offset r.
      std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(width), init);
      for_each_index(p.reduced, [&](std::ptrdiff_t r, std::ptrdiff_t) {
        accumulate(acc.data(), at(data, in + c * row.in + r, sizeof(T)), row.in, width);
      });
      float* res = out + o + c * row.out;
      for (std::size_t j = 0; j < width; ++j)
        res[static_cast<std::ptrdiff_t>(j) * row.out] = value(acc[j]);
    }
  });
}

// Offsets are in elements and used as byte offsets, since Bool8 elements are read here as single
// bytes. The scan of a result element stops once r flips to found.
void logical_into(const Bool8* data, const ReducePlan& p, bool any, Bool8* out) {
  if (p.empty_result) return;
  // any: is some element 1; all: is no element 0.
  std::uint8_t seek = any ? 1 : 0;
  auto found = Bool8{static_cast<std::uint8_t>(any ? 1 : 0)};
  auto not_found = Bool8{static_cast<std::uint8_t>(any ? 0 : 1)};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  const auto [runs, len, step] = inner_runs(p);
  // A zero count scans nothing, so any gives false and all gives true.
  std::size_t nruns = p.count == 0 ? 0 : count_of(runs);
  for_each_index(p.kept, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
    Bool8 r = not_found;
    for (std::size_t k = 0; k < nruns && r.v == not_found.v; ++k) {
      const std::uint8_t* x = bytes + in + offset_of(runs, k);
      // Contiguous runs are searched with memchr.
      if (step == 1) {
        if (std::memchr(x, seek, len)) r = found;
      } else {
        for (std::size_t i = 0; i < len; ++i)
          if (x[static_cast<std::ptrdiff_t>(i) * step] == seek) {
            r = found;
            break;
          }
      }
    }
    out[o] = r;
  });
}

// float results accumulate straight in the output. f16 and bf16 results accumulate in a binary32
// buffer and are narrowed once by narrow16.
template <class T>
NdArray<T> reduce_sum(const ArrayView<T>& x, const AxisMask& mask, bool keepdims, bool mean) {
  NdArray<T> out = NdArray<T>::row_major(reduced_shape(x.shape, mask, keepdims));
  ReducePlan p = make_reduce_plan(x.shape, x.strides, mask);
  std::size_t n = out.numel();
  std::vector<float> wide;
  float* acc;
  if constexpr (std::is_same_v<T, float>) {
    acc = out.data();
  } else {
    wide.resize(n);
    acc = wide.data();
  }
  sum_into<T>(x.data, p, acc);
  if (mean) {
    // The binary32 sum divided by the count (0 / 0 is NaN for an empty reduction).
    auto count = static_cast<float>(p.count);
    for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] / count;
  }
  if constexpr (!std::is_same_v<T, float>) {
    auto* bits = reinterpret_cast<std::uint16_t*>(out.data());
    loops::narrow16<T>(acc, bits, n);
  }
  return out;
}

template <class T>
NdArray<T> reduce_extremum(const ArrayView<T>& x, const AxisMask& mask, bool keepdims,
                           Extremum which) {
  // NaN or an element chosen by the keys, laid out row-major in the result shape.
  NdArray<T> out = NdArray<T>::row_major(reduced_shape(x.shape, mask, keepdims));
  ReducePlan p = make_reduce_plan(x.shape, x.strides, mask);
  if constexpr (std::is_same_v<T, float>) {
    extremum_into<T>(x.data, p, which, out.data());
  } else {
    // The extremum is one of the widened elements (or NaN): narrowing it back is exact.
    std::vector<float> wide(out.numel());
    extremum_into<T>(x.data, p, which, wide.data());
    T* o = out.data();
    for (std::size_t i = 0; i < wide.size(); ++i) o[i] = narrow<T>(wide[i]);
  }
  return out;
}

// Plans over the view's own strides, so non-contiguous inputs need no copy.
NdArray<Bool8> reduce_logical(const ArrayView<Bool8>& x, const AxisMask& mask, bool keepdims,
                              bool any) {
  NdArray<Bool8> out = NdArray<Bool8>::row_major(reduced_shape(x.shape, mask, keepdims));
  logical_into(x.data, make_reduce_plan(x.shape, x.strides, mask), any, out.data());
  return out;
}

// os gives the result's row-major steps over the other axes and step 0 along axis, so make_rows
// walks result and operand together. Example: shape {4,5}, axis 0 gives os {0,1}. Each stored
// index counts positions along axis from 0.
template <class T>
void arg_along(const ArrayView<T>& x, std::size_t axis, Extremum which, std::int64_t* out) {
  // The result viewed at x's shape: row-major over the other axes, step 0 along `axis`.
  Strides os(x.shape.size(), 0);
  std::ptrdiff_t step = 1;
  for (std::size_t i = x.shape.size(); i-- > 0;) {
    if (i == axis) continue;
    os[i] = step;
    step *= static_cast<std::ptrdiff_t>(x.shape[i]);
  }
  Rows<2> rows = make_rows<2>(x.shape, {os.span(), x.strides.span()}, axis);
  if (rows.outer.empty) return;
  const loops::ReduceTable& table = loops::reduce_table();
  constexpr int t = kind<T>();
  const int w = static_cast<int>(which);
  const std::int32_t init = loops::kArgKeyInit[w];
  const std::size_t n = rows.len;
  const std::ptrdiff_t along = rows.along[1];
  WalkPlan<2>& plan = rows.outer;
  const std::size_t d = plan.extents.size();
  const std::size_t width = plan.extents[d - 1];
  const std::ptrdiff_t xs = plan.strides[1][d - 1], ostep = plan.strides[0][d - 1];
  // Runs are used when the innermost other axis is short (under kMinRow) or is not the faster
  // axis.
  if (width < kMinRow || magnitude(xs) >= magnitude(along)) {
    // Along runs: each result element scans its own run.
    loops::ArgLoop arg = table.arg[t][w];
    for_each_row(rows, [&](const std::array<std::ptrdiff_t, 2>& off) {
      std::int32_t key = init;
      std::int64_t index = 0;
      arg(x.data + off[1], along, n, 0, &key, &index);
      out[off[0]] = index;
    });
    return;
  }
  // Across rows: the innermost other axis runs along the rows, a chunk of result elements at a
  // time, and the rows of the reduced axis are compared into the chunk one after another.
  plan.extents.resize(d - 1);
  plan.strides[0].resize(d - 1);
  plan.strides[1].resize(d - 1);
  if (d == 1) {
    plan.extents.push_back(1);
    plan.strides[0].push_back(0);
    plan.strides[1].push_back(0);
  }
  loops::ArgAccumulateLoop accumulate = table.arg_accumulate[t][w];
  std::vector<std::int32_t> keys(kRowChunk);
  std::vector<std::int64_t> index(kRowChunk);
  for_each_row(rows, [&](const std::array<std::ptrdiff_t, 2>& off) {
    for (std::size_t c0 = 0; c0 < width; c0 += kRowChunk) {
      std::size_t m = std::min(kRowChunk, width - c0);
      auto c = static_cast<std::ptrdiff_t>(c0);
      std::fill(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(m), init);
      std::fill(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(m), 0);
      const T* base = x.data + off[1] + c * xs;
      // Row i is passed with its index, so the accumulate loop can record i for each result
      // element it updates.
      for (std::size_t i = 0; i < n; ++i)
        accumulate(keys.data(), index.data(), base + static_cast<std::ptrdiff_t>(i) * along, xs, m,
                   static_cast<std::int64_t>(i));
      std::int64_t* o = out + off[0] + c * ostep;
      for (std::size_t j = 0; j < m; ++j) o[static_cast<std::ptrdiff_t>(j) * ostep] = index[j];
    }
  });
}

// When no element matches, all elements along the axis are equal, so index 0 is kept.
void arg_along_bool(const ArrayView<Bool8>& x, std::size_t axis, Extremum which,
                    std::int64_t* out) {
  Strides os(x.shape.size(), 0);
  std::ptrdiff_t step = 1;
  for (std::size_t i = x.shape.size(); i-- > 0;) {
    if (i == axis) continue;
    os[i] = step;
    step *= static_cast<std::ptrdiff_t>(x.shape[i]);
  }
  Rows<2> rows = make_rows<2>(x.shape, {os.span(), x.strides.span()}, axis);
  // argmax seeks the first true element, argmin the first false one.
  const std::uint8_t seek = which == Extremum::Max ? 1 : 0;
  const std::size_t n = rows.len;
  const std::ptrdiff_t along = rows.along[1];
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(x.data);
  for_each_row(rows, [&](const std::array<std::ptrdiff_t, 2>& off) {
    const std::uint8_t* p = bytes + off[1];
    std::int64_t found = 0;
    if (along == 1) {
      if (const void* hit = std::memchr(p, seek, n))
        found = static_cast<const std::uint8_t*>(hit) - p;
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (p[static_cast<std::ptrdiff_t>(i) * along] == seek) {
          found = static_cast<std::int64_t>(i);
          break;
        }
    }
    out[off[0]] = found;
  });
}

namespace {

// Like SumRuns, but each run gives a double sum of deviations from mean (d) and of their squares
// (d2).
template <class T>
struct CenteredRuns {
  const void* base;
  std::span<const PlanAxis> runs;
  std::size_t len;
  std::ptrdiff_t step;
  float mean;
  loops::CenteredLoop centered;

  loops::Centered range(std::size_t lo, std::size_t hi) const {
    // Same grouping as SumRuns::range: sequential up to kRunGroup elements, halved beyond.
    if (hi - lo == 1 || (hi - lo) * len <= kRunGroup) {
      loops::Centered acc{0.0, 0.0};
      for (std::size_t r = lo; r < hi; ++r) {
        loops::Centered c = centered(at(base, offset_of(runs, r), sizeof(T)), step, len, mean);
        acc.d += c.d;
        acc.d2 += c.d2;
      }
      return acc;
    }
    std::size_t mid = lo + (hi - lo) / 2;
    loops::Centered a = range(lo, mid), b = range(mid, hi);
    return {a.d + b.d, a.d2 + b.d2};
  }
};

template <class T>
struct CenteredRows {
  const void* base;
  std::span<const PlanAxis> rows;
  std::ptrdiff_t step;
  std::size_t width;
  const float* mean;  // the chunk's means, dense
  loops::CenteredAccumulateLoop accumulate;
  double* scratch;  // two chunk buffers per level of the recursion

  void range(std::size_t lo, std::size_t hi, double* d, double* d2, std::size_t level) const {
    if (hi - lo <= kRowBlock) {
      for (std::size_t j = 0; j < width; ++j) d[j] = d2[j] = 0.0;
      for (std::size_t r = lo; r < hi; ++r)
        accumulate(d, d2, at(base, offset_of(rows, r), sizeof(T)), step, width, mean);
      return;
    }
    std::size_t mid = lo + (hi - lo) / 2;
    // Each level owns two adjacent chunk buffers, for d and d2.
    double* od = scratch + 2 * level * kRowChunk;
    double* od2 = od + kRowChunk;
    range(lo, mid, d, d2, level + 1);
    range(mid, hi, od, od2, level + 1);
    for (std::size_t j = 0; j < width; ++j) {
      d[j] += od[j];
      d2[j] += od2[j];
    }
  }
};

}  // namespace

// Two passes. sum_into and a division give the binary32 mean. Deviations from it then give d and
// d2, and m2 = d2 - d²/n removes the part due to the mean's rounding. Example: 1,2,3 with mean 2
// give d 0 and d2 2, so m2 2.
template <class T>
void moments_into(const T* data, const ReducePlan& p, float* mean, double* m2) {
  if (p.empty_result) return;
  sum_into<T>(data, p, mean);
  auto count = static_cast<float>(p.count);
  // The element offsets of the result in row-major order, visited as the plan visits them.
  if (p.count == 0) {
    for_each_index(p.kept, [&](std::ptrdiff_t, std::ptrdiff_t o) {
      mean[o] = mean[o] / count;
      m2[o] = 0.0;
    });
    return;
  }
  // The sums become means in place, at the same offsets sum_into wrote.
  for_each_index(p.kept, [&](std::ptrdiff_t, std::ptrdiff_t o) { mean[o] = mean[o] / count; });
  const loops::ReduceTable& table = loops::reduce_table();
  constexpr int t = kind<T>();
  if (!use_rows(p)) {
    const auto [runs, len, step] = inner_runs(p);
    std::size_t nruns = count_of(runs);
    for_each_index(p.kept, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
      CenteredRuns<T> c{at(data, in, sizeof(T)), runs, len, step, mean[o], table.centered[t]};
      loops::Centered s = c.range(0, nruns);
      m2[o] = s.d2 - (s.d * s.d) / static_cast<double>(p.count);
    });
    return;
  }
  const PlanAxis& row = p.kept.back();
  std::span<const PlanAxis> outer = std::span<const PlanAxis>(p.kept).first(p.kept.size() - 1);
  std::size_t levels = levels_for(p.count);
  // d and d2 for the result chunk, then two scratch buffers per level.
  std::vector<double> buffers((2 * levels + 2) * kRowChunk);
  std::vector<float> mchunk(kRowChunk);
  double* d = buffers.data();
  double* d2 = d + kRowChunk;
  double* scratch = d2 + kRowChunk;
  for_each_index(outer, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
    for (std::size_t c0 = 0; c0 < row.extent; c0 += kRowChunk) {
      std::size_t width = std::min(kRowChunk, row.extent - c0);
      auto c = static_cast<std::ptrdiff_t>(c0);
      float* res_mean = mean + o + c * row.out;
      // Means are strided by row.out in the result, so they are copied dense for the accumulate
      // loop.
      for (std::size_t j = 0; j < width; ++j)
        mchunk[j] = res_mean[static_cast<std::ptrdiff_t>(j) * row.out];
      CenteredRows<T> s{
          at(data, in + c * row.in, sizeof(T)), p.reduced, row.in, width, mchunk.data(),
          table.centered_accumulate[t],         scratch};
      s.range(0, p.count, d, d2, 0);
      double* res = m2 + o + c * row.out;
      for (std::size_t j = 0; j < width; ++j)
        res[static_cast<std::ptrdiff_t>(j) * row.out] =
            d2[j] - (d[j] * d[j]) / static_cast<double>(p.count);
    }
  });
}

// n - ddof, clamped at 0. Example: count 5, ddof 1 gives 4; count 1, ddof 1 gives 0, and a zero m2
// then gives 0/0 = NaN.
double var_divisor(std::size_t count, double ddof) {
  double n = static_cast<double>(count) - ddof;
  return n > 0.0 ? n : 0.0;
}

template <class T>
NdArray<T> reduce_var(const ArrayView<T>& x, const AxisMask& mask, bool keepdims, double ddof,
                      bool root) {
  // mean and m2 are dense row-major buffers laid out like the result.
  NdArray<T> out = NdArray<T>::row_major(reduced_shape(x.shape, mask, keepdims));
  ReducePlan p = make_reduce_plan(x.shape, x.strides, mask);
  std::size_t n = out.numel();
  std::vector<float> mean(n);
  std::vector<double> m2(n);
  moments_into<T>(x.data, p, mean.data(), m2.data());
  const double divisor = var_divisor(p.count, ddof);
  T* o = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    // Rounding can leave the corrected sum a hair below zero for constant data.
    double s = m2[i] < 0.0 ? 0.0 : m2[i];
    double v = s / divisor;
    // One rounding to binary32 (then, for 16-bit types, the narrowing of that).
    o[i] = narrow<T>(static_cast<float>(root ? std::sqrt(v) : v));
  }
  return out;
}

// The maximum goes into out first and then serves as each element's shift. A non-finite maximum is
// replaced by 0, so shift is always finite. Every run is loaded in blocks of at most kRowChunk
// into binary32 by load_row, and the per-block sums from exp_shift are added into s. The result is
// shift + log(s).
template <class T>
void logsumexp_into(const T* data, const ReducePlan& p, float* out) {
  if (p.empty_result) return;
  if (p.count == 0) {
    for_each_index(p.kept, [&](std::ptrdiff_t, std::ptrdiff_t o) {
      // log of an empty sum.
      out[o] = -std::numeric_limits<float>::infinity();
    });
    return;
  }
  extremum_into<T>(data, p, Extremum::Max, out);
  const loops::ReduceTable& table = loops::reduce_table();
  const auto [runs, len, step] = inner_runs(p);
  std::size_t block = std::min(len, kRowChunk);
  std::vector<float> buf(block), e(block);
  for_each_index(p.kept, [&](std::ptrdiff_t in, std::ptrdiff_t o) {
    float m = out[o];
    // A maximum of -inf or +inf would otherwise enter the arithmetic as a shift.
    float shift = std::isfinite(m) ? m : 0.0f;
    float s = 0.0f;
    for_each_index(runs, [&](std::ptrdiff_t r, std::ptrdiff_t) {
      const T* run = data + in + r;
      for (std::size_t b0 = 0; b0 < len; b0 += block) {
        std::size_t k = std::min(block, len - b0);
        const float* v =
            load_row(run + static_cast<std::ptrdiff_t>(b0) * step, step, k, buf.data());
        s += table.exp_shift(v, shift, e.data(), k);
      }
    });
    out[o] = shift + std::log(s);
  });
}

template <class T>
NdArray<T> reduce_logsumexp(const ArrayView<T>& x, const AxisMask& mask, bool keepdims) {
  // Results stay binary32 until the single narrowing at the end.
  NdArray<T> out = NdArray<T>::row_major(reduced_shape(x.shape, mask, keepdims));
  ReducePlan p = make_reduce_plan(x.shape, x.strides, mask);
  std::size_t n = out.numel();
  std::vector<float> r(n);
  logsumexp_into<T>(x.data, p, r.data());
  T* o = out.data();
  for (std::size_t i = 0; i < n; ++i) o[i] = narrow<T>(r[i]);
  return out;
}

// Explicit instantiations for the three floating element types. The Bool8 functions are plain
// functions.
#define NORVA_REDUCE_INSTANTIATE(T)                                                             \
  template void sum_into<T>(const T*, const ReducePlan&, float*);                               \
  template void extremum_into<T>(const T*, const ReducePlan&, Extremum, float*);                \
  template NdArray<T> reduce_sum<T>(const ArrayView<T>&, const AxisMask&, bool, bool);          \
  template NdArray<T> reduce_extremum<T>(const ArrayView<T>&, const AxisMask&, bool, Extremum); \
  template void arg_along<T>(const ArrayView<T>&, std::size_t, Extremum, std::int64_t*);        \
  template void moments_into<T>(const T*, const ReducePlan&, float*, double*);                  \
  template NdArray<T> reduce_var<T>(const ArrayView<T>&, const AxisMask&, bool, double, bool);  \
  template void logsumexp_into<T>(const T*, const ReducePlan&, float*);                         \
  template NdArray<T> reduce_logsumexp<T>(const ArrayView<T>&, const AxisMask&, bool);
NORVA_REDUCE_INSTANTIATE(float)
NORVA_REDUCE_INSTANTIATE(f16)
NORVA_REDUCE_INSTANTIATE(bf16)
#undef NORVA_REDUCE_INSTANTIATE

}  // namespace norva::engine::cpu::numeric::ops
