// Gradients of the reductions: sum and mean spread the result's gradient back over the reduced
// axes; max and min give it to the elements equal to the extremum, shared equally among ties.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>
#include <string>

#include "engine/cpu/numeric/ops/mod.hpp"
#include "engine/cpu/numeric/ops/reduce.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/walk.hpp"

namespace norva::engine::cpu::numeric::backward {

namespace reduction_detail {

inline KResult<void> check_grad_shape(const char* op, std::span<const std::size_t> grad,
                                      const Shape& result) {
  if (std::ranges::equal(grad, result)) return {};
  return kfail(std::string("Shape mismatch in ") + op + " backward: grad " + shape_str(grad) +
               " vs result " + shape_str(result));
}

// A binary32 value and an element tie when they are equal or both NaN.
inline bool ties(float x, float m) {
  return x == m || (x != x && m != m);
}

}  // namespace reduction_detail

// The gradient of a sum (divisor 1) or a mean (divisor: the count) over `mask` of an operand of
// `shape`, row-major; a 16-bit quotient is rounded once.
template <class T>
KResult<NdArray<T>> spread_backward(const char* op, const ArrayView<T>& g,
                                    std::span<const std::size_t> shape, const ops::AxisMask& mask,
                                    bool keepdims, bool mean) {
  if (auto ok = reduction_detail::check_grad_shape(op, g.shape,
                                                   ops::reduced_shape(shape, mask, keepdims));
      !ok)
    return std::unexpected(std::move(ok.error()));
  ArrayView<T> v = ops::expand_reduced(g, shape, mask, keepdims);
  if (!mean) return ops::copy_to_row_major(v);
  std::size_t count = 1;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (mask[i]) count *= shape[i];
  auto divisor = static_cast<float>(count);
  NdArray<T> out = NdArray<T>::row_major(Shape(shape));
  ops::walk2(out, v,
             [divisor](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
               for (std::size_t i = 0; i < n; ++i) {
                 auto k = static_cast<std::ptrdiff_t>(i);
                 o[k * so] = narrow<T>(widen(x[k * sx]) / divisor);
               }
             });
  return out;
}

// The gradient of max or min over `mask` of x, row-major: g / (number of ties) at every element
// that ties with its extremum, +0 elsewhere (the quotient computed in binary32, rounded once).
template <class T>
KResult<NdArray<T>> extremum_backward(const char* op, const ArrayView<T>& g, const ArrayView<T>& x,
                                      const ops::AxisMask& mask, bool keepdims,
                                      loops::Extremum which) {
  using reduction_detail::ties;
  if (auto ok = reduction_detail::check_grad_shape(op, g.shape,
                                                   ops::reduced_shape(x.shape, mask, keepdims));
      !ok)
    return std::unexpected(std::move(ok.error()));
  NdArray<T> out = NdArray<T>::row_major(x.shape);
  ops::ReducePlan plan = ops::make_reduce_plan(x.shape, x.strides, mask);
  if (out.numel() == 0) return out;
  // Per result element (row-major, reduced axes kept with extent 1): the extremum, then the
  // number of ties, then the share g / ties.
  Shape kshape = ops::reduced_shape(x.shape, mask, true);
  NdArray<float> m = NdArray<float>::row_major(kshape);
  ops::extremum_into<T>(x.data, plan, which, m.data());
  NdArray<float> share = NdArray<float>::filled(kshape, 0.0f);
  Strides ks = ops::broadcast_strides(kshape, m.strides(), x.shape);
  auto xp = reinterpret_cast<char*>(const_cast<T*>(x.data));
  auto count = make_plan<3>(x.shape, {x.strides.span(), ks.span(), ks.span()});
  run_plan<3>(
      count, {xp, reinterpret_cast<char*>(m.data()), reinterpret_cast<char*>(share.data())},
      {sizeof(T), sizeof(float), sizeof(float)},
      [](const std::array<char*, 3>& p, const std::array<std::ptrdiff_t, 3>& s, std::size_t n) {
        const T* xv = reinterpret_cast<const T*>(p[0]);
        const float* mv = reinterpret_cast<const float*>(p[1]);
        float* c = reinterpret_cast<float*>(p[2]);
        for (std::size_t i = 0; i < n; ++i) {
          auto k = static_cast<std::ptrdiff_t>(i);
          if (ties(widen(xv[k * s[0]]), mv[k * s[1]])) c[k * s[2]] += 1.0f;
        }
      });
  ArrayView<T> gk = ops::expand_reduced(g, kshape, mask, keepdims);
  ops::walk2(share, gk,
             [](float* c, std::ptrdiff_t sc, const T* gv, std::ptrdiff_t sg, std::size_t n) {
               for (std::size_t i = 0; i < n; ++i) {
                 auto k = static_cast<std::ptrdiff_t>(i);
                 c[k * sc] = widen(gv[k * sg]) / c[k * sc];
               }
             });
  auto write =
      make_plan<4>(x.shape, {out.strides().span(), x.strides.span(), ks.span(), ks.span()});
  run_plan<4>(
      write,
      {reinterpret_cast<char*>(out.data()), xp, reinterpret_cast<char*>(m.data()),
       reinterpret_cast<char*>(share.data())},
      {sizeof(T), sizeof(T), sizeof(float), sizeof(float)},
      [](const std::array<char*, 4>& p, const std::array<std::ptrdiff_t, 4>& s, std::size_t n) {
        T* o = reinterpret_cast<T*>(p[0]);
        const T* xv = reinterpret_cast<const T*>(p[1]);
        const float* mv = reinterpret_cast<const float*>(p[2]);
        const float* sh = reinterpret_cast<const float*>(p[3]);
        for (std::size_t i = 0; i < n; ++i) {
          auto k = static_cast<std::ptrdiff_t>(i);
          o[k * s[0]] = ties(widen(xv[k * s[1]]), mv[k * s[2]]) ? narrow<T>(sh[k * s[3]]) : T{};
        }
      });
  return out;
}

// The gradients of the variance, its square root and logsumexp over `mask` of x, row-major: per
// element (x - mean) * c with c = 2 g / divisor (variance) or g / (divisor * result) (its root),
// and g * exp(x - result) for logsumexp. The mean and logsumexp are recomputed in binary32; each
// element is rounded once.
enum class Moment { Var, Std, LogSumExp };

template <class T>
KResult<NdArray<T>> moment_backward(const char* op, const ArrayView<T>& g, const ArrayView<T>& x,
                                    const ArrayView<T>* result, const ops::AxisMask& mask,
                                    bool keepdims, double ddof, Moment kind) {
  if (auto ok = reduction_detail::check_grad_shape(op, g.shape,
                                                   ops::reduced_shape(x.shape, mask, keepdims));
      !ok)
    return std::unexpected(std::move(ok.error()));
  NdArray<T> out = NdArray<T>::row_major(x.shape);
  if (out.numel() == 0) return out;
  ops::ReducePlan plan = ops::make_reduce_plan(x.shape, x.strides, mask);
  Shape kshape = ops::reduced_shape(x.shape, mask, true);
  // centre: the mean (or logsumexp) per result element; scale: the factor c.
  NdArray<float> centre = NdArray<float>::row_major(kshape);
  NdArray<float> scale = NdArray<float>::row_major(kshape);
  if (kind == Moment::LogSumExp) {
    ops::logsumexp_into<T>(x.data, plan, centre.data());
  } else {
    std::vector<double> m2(centre.numel());
    ops::moments_into<T>(x.data, plan, centre.data(), m2.data());
  }
  const auto divisor = static_cast<float>(ops::var_divisor(plan.count, ddof));
  ArrayView<T> gk = ops::expand_reduced(g, kshape, mask, keepdims);
  ops::walk2(scale, gk,
             [&](float* c, std::ptrdiff_t sc, const T* gv, std::ptrdiff_t sg, std::size_t n) {
               for (std::size_t i = 0; i < n; ++i) {
                 auto k = static_cast<std::ptrdiff_t>(i);
                 float gi = widen(gv[k * sg]);
                 c[k * sc] = kind == Moment::Var ? (2.0f * gi) / divisor : gi;
               }
             });
  if (kind == Moment::Std) {
    ArrayView<T> rk = ops::expand_reduced(*result, kshape, mask, keepdims);
    ops::walk2(scale, rk,
               [&](float* c, std::ptrdiff_t sc, const T* rv, std::ptrdiff_t sr, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) {
                   auto k = static_cast<std::ptrdiff_t>(i);
                   c[k * sc] = c[k * sc] / (divisor * widen(rv[k * sr]));
                 }
               });
  }
  Strides ks = ops::broadcast_strides(kshape, centre.strides(), x.shape);
  auto plan4 =
      make_plan<4>(x.shape, {out.strides().span(), x.strides.span(), ks.span(), ks.span()});
  const bool exp_form = kind == Moment::LogSumExp;
  run_plan<4>(plan4,
              {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(const_cast<T*>(x.data)),
               reinterpret_cast<char*>(centre.data()), reinterpret_cast<char*>(scale.data())},
              {sizeof(T), sizeof(T), sizeof(float), sizeof(float)},
              [exp_form](const std::array<char*, 4>& p, const std::array<std::ptrdiff_t, 4>& s,
                         std::size_t n) {
                T* o = reinterpret_cast<T*>(p[0]);
                const T* xv = reinterpret_cast<const T*>(p[1]);
                const float* cv = reinterpret_cast<const float*>(p[2]);
                const float* sv = reinterpret_cast<const float*>(p[3]);
                for (std::size_t i = 0; i < n; ++i) {
                  auto k = static_cast<std::ptrdiff_t>(i);
                  float d = widen(xv[k * s[1]]) - cv[k * s[2]];
                  float v = exp_form ? sv[k * s[3]] * std::exp(d) : d * sv[k * s[3]];
                  o[k * s[0]] = narrow<T>(v);
                }
              });
  return out;
}

}  // namespace norva::engine::cpu::numeric::backward
