// Selecting element-wise: where(condition, a, b), the gradients of maximum and minimum, and
// clip with two numbers and its gradient.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "engine/cpu/elements.hpp"
#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/mod.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/walk.hpp"

namespace norva::engine::cpu::numeric::ops {

// The common shape of three shapes (the broadcast message names the pair that fails).
inline KResult<Shape> broadcast_three(std::span<const std::size_t> a,
                                      std::span<const std::size_t> b,
                                      std::span<const std::size_t> c) {
  auto ab = broadcast_shapes(a, b);
  if (!ab) return ab;
  auto abc = broadcast_shapes(*ab, c);
  if (!abc) return abc;
  if (!checked_numel(*abc))
    return kfail("Broadcast failed for A: " + shape_str(a) + " -> " + shape_str(*abc));
  return abc;
}

// c ? a : b element by element at the common shape of the three (a row-major result). The
// elements are copied as they are (their encodings), so the result is exact for every type.
template <class T>
KResult<NdArray<T>> where(const ArrayView<Bool8>& c, const ArrayView<T>& a, const ArrayView<T>& b) {
  auto shape = broadcast_three(c.shape, a.shape, b.shape);
  if (!shape) return std::unexpected(std::move(shape.error()));
  NdArray<T> out = NdArray<T>::row_major(*shape);
  std::size_t n = out.numel();
  if (n == 0) return out;
  Strides cs = broadcast_strides(c.shape, c.strides, *shape);
  Strides as = broadcast_strides(a.shape, a.strides, *shape);
  Strides bs = broadcast_strides(b.shape, b.strides, *shape);
  constexpr int width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : 2;
  loops::SelectLoop loop = loops::table().select[width];
  std::span<const std::ptrdiff_t> os = out.strides();
  bool dense = true;
  for (std::size_t i = 0; i < os.size(); ++i)
    dense &= (cs[i] == os[i]) & (as[i] == os[i] || as[i] == 0) & (bs[i] == os[i] || bs[i] == 0);
  // A row-major condition with row-major operands or numbers (stride 0 everywhere): one run.
  bool a_num = true, b_num = true;
  for (std::size_t i = 0; i < os.size(); ++i) {
    a_num &= as[i] == 0;
    b_num &= bs[i] == 0;
  }
  bool a_dense = a_num || as == Strides(os);
  bool b_dense = b_num || bs == Strides(os);
  if (dense && a_dense && b_dense) {
    loop(c.data, 1, a.data, a_num ? 0 : 1, b.data, b_num ? 0 : 1, out.data(), 1, n);
    return out;
  }
  auto plan = make_plan<4>(*shape, {os, cs.span(), as.span(), bs.span()});
  run_plan<4>(
      plan,
      {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(const_cast<Bool8*>(c.data)),
       reinterpret_cast<char*>(const_cast<T*>(a.data)),
       reinterpret_cast<char*>(const_cast<T*>(b.data))},
      {sizeof(T), 1, sizeof(T), sizeof(T)},
      [&](const std::array<char*, 4>& p, const std::array<std::ptrdiff_t, 4>& s, std::size_t len) {
        loop(p[1], s[1], p[2], s[2], p[3], s[3], p[0], s[0], len);
      });
  return out;
}

// The share of the gradient that the first operand of maximum (or minimum) receives: 1 where it
// is the result alone (larger, or NaN against a number), 0 where the other one is, 1/2 where they
// tie (equal, or both NaN).
template <bool kMax>
inline float first_share(float a, float b) {
  bool an = a != a, bn = b != b;
  bool wins = kMax ? (a > b) : (a < b);
  if ((an && !bn) || (!an && !bn && wins)) return 1.0f;
  if ((an && bn) || a == b) return 0.5f;
  return 0.0f;
}

// The gradients of maximum / minimum of a and b (at the common shape, row-major), g at that shape:
// g * share(a, b) and g * (1 - share(a, b)), computed in binary32 and rounded once.
template <class T, bool kMax>
KResult<std::pair<NdArray<T>, NdArray<T>>> extremum_pair_backward(const ArrayView<T>& g,
                                                                  const ArrayView<T>& a,
                                                                  const ArrayView<T>& b) {
  auto shape = broadcast_shapes(a.shape, b.shape);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (!(Shape(g.shape) == *shape))
    return kfail("Shape mismatch in maximum backward: grad " + shape_str(g.shape) + " vs result " +
                 shape_str(*shape));
  NdArray<T> ga = NdArray<T>::row_major(*shape), gb = NdArray<T>::row_major(*shape);
  if (ga.numel() == 0) return std::pair{std::move(ga), std::move(gb)};
  Strides as = broadcast_strides(a.shape, a.strides, *shape);
  Strides bs = broadcast_strides(b.shape, b.strides, *shape);
  auto plan = make_plan<5>(
      *shape, {ga.strides().span(), gb.strides().span(), g.strides.span(), as.span(), bs.span()});
  run_plan<5>(
      plan,
      {reinterpret_cast<char*>(ga.data()), reinterpret_cast<char*>(gb.data()),
       reinterpret_cast<char*>(const_cast<T*>(g.data)),
       reinterpret_cast<char*>(const_cast<T*>(a.data)),
       reinterpret_cast<char*>(const_cast<T*>(b.data))},
      {sizeof(T), sizeof(T), sizeof(T), sizeof(T), sizeof(T)},
      [](const std::array<char*, 5>& p, const std::array<std::ptrdiff_t, 5>& s, std::size_t n) {
        T* oa = reinterpret_cast<T*>(p[0]);
        T* ob = reinterpret_cast<T*>(p[1]);
        const T* gv = reinterpret_cast<const T*>(p[2]);
        const T* av = reinterpret_cast<const T*>(p[3]);
        const T* bv = reinterpret_cast<const T*>(p[4]);
        for (std::size_t i = 0; i < n; ++i) {
          auto k = static_cast<std::ptrdiff_t>(i);
          float w = first_share<kMax>(widen(av[k * s[3]]), widen(bv[k * s[4]]));
          float gi = widen(gv[k * s[2]]);
          oa[k * s[0]] = narrow<T>(gi * w);
          ob[k * s[1]] = narrow<T>(gi * (1.0f - w));
        }
      });
  return std::pair{std::move(ga), std::move(gb)};
}

// The gradient of maximum / minimum of a and a number s (rounded to T): g * share(a, s), laid out
// as a one-operand map of a.
template <class T, bool kMax>
NdArray<T> extremum_scalar_backward(const NdArray<T>& a, const ArrayView<T>& g, float s) {
  const float v = widen(narrow<T>(s));
  NdArray<T> out(a.shape(), one_operand_result_strides(a));
  if (out.numel() == 0) return out;
  auto plan = make_plan<3>(a.shape(), {out.strides().span(), a.strides().span(), g.strides.span()});
  run_plan<3>(
      plan,
      {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(const_cast<T*>(a.data())),
       reinterpret_cast<char*>(const_cast<T*>(g.data))},
      {sizeof(T), sizeof(T), sizeof(T)},
      [v](const std::array<char*, 3>& p, const std::array<std::ptrdiff_t, 3>& st, std::size_t n) {
        T* o = reinterpret_cast<T*>(p[0]);
        const T* av = reinterpret_cast<const T*>(p[1]);
        const T* gv = reinterpret_cast<const T*>(p[2]);
        for (std::size_t i = 0; i < n; ++i) {
          auto k = static_cast<std::ptrdiff_t>(i);
          o[k * st[0]] =
              narrow<T>(widen(gv[k * st[2]]) * first_share<kMax>(widen(av[k * st[1]]), v));
        }
      });
  return out;
}

// NumPy's clip with bounds lo and hi (rounded to T). With both: lo where x < lo, then hi where
// that is > hi, x itself otherwise (NaN passes through; lo > hi gives hi; a tie keeps x). With one
// bound it is NumPy's maximum(x, lo) or minimum(x, hi) (a tie gives the bound).
struct ClipBounds {
  float lo, hi;
  bool has_lo, has_hi;
  float operator()(float x) const {
    if (has_lo && has_hi) {
      float t = x < lo ? lo : x;
      return t > hi ? hi : t;
    }
    if (has_lo) return (x > lo || x != x) ? x : lo;
    if (has_hi) return (x < hi || x != x) ? x : hi;
    return x;
  }
};

template <class T>
NdArray<T> clip(const NdArray<T>& a, std::optional<float> lo, std::optional<float> hi) {
  const ClipBounds b{lo ? widen(narrow<T>(*lo)) : 0.0f, hi ? widen(narrow<T>(*hi)) : 0.0f,
                     lo.has_value(), hi.has_value()};
  return map_runs<T>(a, [&](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx, std::size_t n) {
    if (so == 1 && sx == 1) {
      for (std::size_t i = 0; i < n; ++i) o[i] = narrow<T>(b(widen(x[i])));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        auto k = static_cast<std::ptrdiff_t>(i);
        o[k * so] = narrow<T>(b(widen(x[k * sx])));
      }
    }
  });
}

// The gradient of clip: g where lo <= x <= hi, +0 elsewhere (NaN included).
template <class T>
NdArray<T> clip_backward(const NdArray<T>& a, const ArrayView<T>& g, float lo, float hi) {
  const float l = widen(narrow<T>(lo)), h = widen(narrow<T>(hi));
  NdArray<T> out(a.shape(), one_operand_result_strides(a));
  if (out.numel() == 0) return out;
  auto plan = make_plan<3>(a.shape(), {out.strides().span(), a.strides().span(), g.strides.span()});
  run_plan<3>(
      plan,
      {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(const_cast<T*>(a.data())),
       reinterpret_cast<char*>(const_cast<T*>(g.data))},
      {sizeof(T), sizeof(T), sizeof(T)},
      [l, h](const std::array<char*, 3>& p, const std::array<std::ptrdiff_t, 3>& st,
             std::size_t n) {
        T* o = reinterpret_cast<T*>(p[0]);
        const T* av = reinterpret_cast<const T*>(p[1]);
        const T* gv = reinterpret_cast<const T*>(p[2]);
        for (std::size_t i = 0; i < n; ++i) {
          auto k = static_cast<std::ptrdiff_t>(i);
          float x = widen(av[k * st[1]]);
          o[k * st[0]] = (l <= x && x <= h) ? gv[k * st[2]] : T{};
        }
      });
  return out;
}

}  // namespace norva::engine::cpu::numeric::ops
