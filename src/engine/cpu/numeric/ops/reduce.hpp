// Reductions over chosen axes: sums, means, maxima, minima, any and all, on strided views (any
// steps, negative ones included).
//
// A reduction plan splits the operand's axes into kept axes (they index the result) and reduced
// axes, drops axes of extent 1 and merges neighbours that step as one run. Two walks use it:
//
// - along runs: when the reduced axis with the smallest step is also the operand's fastest axis,
//   each result element is the reduction of whole runs (a sum: pairwise over the runs, each run
//   pairwise itself);
// - across rows: otherwise the fastest axis is a kept one, and rows of the operand are added into a
//   block of result elements at once (a sum: pairwise over the rows, in binary32 buffers).
//
// Sums accumulate in binary32 and the result is rounded once to the element type; a mean is that
// binary32 sum divided by the element count, rounded once. Maxima and minima compare exactly and
// propagate NaN, and -0 orders below +0.
#pragma once

#include <cstdint>
#include <span>

#include "engine/cpu/array.hpp"
#include "engine/cpu/elements.hpp"
#include "engine/cpu/loops/reduce_loops.hpp"

namespace norva::engine::cpu::numeric::ops {

// One flag per axis of the operand: 1 for an axis that is reduced.
using AxisMask = SmallVec<std::uint8_t, 8>;

// The result's shape: reduced axes become extent 1 (keepdims) or disappear.
Shape reduced_shape(std::span<const std::size_t> shape, const AxisMask& mask, bool keepdims);

struct PlanAxis {
  std::size_t extent;
  std::ptrdiff_t in;   // step through the operand, in elements
  std::ptrdiff_t out;  // step through the row-major result (kept axes only)
};

struct ReducePlan {
  SmallVec<PlanAxis, 8> kept;     // outermost first; by decreasing operand step
  SmallVec<PlanAxis, 8> reduced;  // outermost first; by decreasing operand step
  std::size_t count = 1;          // operand elements reduced into one result element
  bool empty_result = false;      // the result has no elements
};

ReducePlan make_reduce_plan(std::span<const std::size_t> shape,
                            std::span<const std::ptrdiff_t> strides, const AxisMask& mask);

// The binary32 sums of the plan's reductions, in row-major order of the result (an empty
// reduction gives +0).
template <class T>
void sum_into(const T* data, const ReducePlan& plan, float* out);

// The maxima or minima (a reduction over no elements must not be asked for).
template <class T>
void extremum_into(const T* data, const ReducePlan& plan, loops::Extremum which, float* out);

// any (true when some element is) or all (true when every element is) of Bool elements.
void logical_into(const Bool8* data, const ReducePlan& plan, bool any, Bool8* out);

// Typed fronts: a fresh row-major array of the reduced shape.
template <class T>
NdArray<T> reduce_sum(const ArrayView<T>& x, const AxisMask& mask, bool keepdims, bool mean);
template <class T>
NdArray<T> reduce_extremum(const ArrayView<T>& x, const AxisMask& mask, bool keepdims,
                           loops::Extremum which);
NdArray<Bool8> reduce_logical(const ArrayView<Bool8>& x, const AxisMask& mask, bool keepdims,
                              bool any);

// The positions of the maxima or minima along `axis` (numpy.argmax / argmin: the first position of
// the extreme, NaN beating every number, -0 equal to +0), written to a row-major int64 result of
// x's shape without `axis`. The axis must have elements.
template <class T>
void arg_along(const ArrayView<T>& x, std::size_t axis, loops::Extremum which, std::int64_t* out);
// The same for Bool elements: the first true (argmax) or false (argmin) element, else 0.
void arg_along_bool(const ArrayView<Bool8>& x, std::size_t axis, loops::Extremum which,
                    std::int64_t* out);

// Per result element: the binary32 mean, and the sum of squared deviations from it by the
// corrected two-pass method (sum(d * d) - sum(d)^2 / n with d = x - mean, both sums pairwise in
// binary64), so that data with a large mean keep their accuracy.
template <class T>
void moments_into(const T* data, const ReducePlan& plan, float* mean, double* m2);
// The variance (NumPy's: the squared deviations divided by max(n - ddof, 0)) or its square root,
// rounded once to the element type.
template <class T>
NdArray<T> reduce_var(const ArrayView<T>& x, const AxisMask& mask, bool keepdims, double ddof,
                      bool root);
// The divisor of the variance: max(count - ddof, 0).
double var_divisor(std::size_t count, double ddof);

// log(sum(exp(x))) per result element in binary32: the maximum m is taken out first
// (m + log(sum(exp(x - m)))), so large values neither overflow nor lose the small terms; an
// infinite or NaN maximum is not subtracted, and an empty reduction gives -inf.
template <class T>
void logsumexp_into(const T* data, const ReducePlan& plan, float* out);
template <class T>
NdArray<T> reduce_logsumexp(const ArrayView<T>& x, const AxisMask& mask, bool keepdims);

// A view of `g`, the result of a reduction of an operand of shape `shape`, at that shape: the
// reduced axes (missing from g unless keepdims) get extent shape[i] and step 0.
template <class T>
ArrayView<T> expand_reduced(const ArrayView<T>& g, std::span<const std::size_t> shape,
                            const AxisMask& mask, bool keepdims) {
  ArrayView<T> v{g.data, Shape(shape), Strides(shape.size(), 0)};
  std::size_t j = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (mask[i]) {
      if (keepdims) ++j;
      continue;
    }
    v.strides[i] = g.shape[j] == 1 ? 0 : g.strides[j];
    ++j;
  }
  return v;
}

}  // namespace norva::engine::cpu::numeric::ops
