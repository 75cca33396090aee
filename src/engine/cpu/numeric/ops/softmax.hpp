// Row-wise functions along one axis: softmax, log_softmax and the cross-entropy loss, with their
// gradients. Every row is widened into a binary32 buffer, computed there and rounded once.
//
// softmax(x) = exp(x - m) / s and log_softmax(x) = (x - m) - log s, where m is the row's maximum
// and s the sum of exp(x - m) (at least 1, so log_softmax of [1000, 0] is [0, -1000]). The
// cross-entropy of a row with class index t is log s - (x[t] - m); with class probabilities p it
// is the sum of p * (log s - (x - m)). The loss is the mean over the rows.
//
// The shift, the exponentials, the sums and the results are computed in binary64 from the
// binary32 elements and rounded once: x - m is then exact, and the results are within an ulp of
// the exact values of the binary32 inputs for all finite logits. In binary32, x - m rounds when x
// and m are more than a factor of two apart (an error exp then multiplies by |x - m|), a sum of
// exponentials near 1 loses the low digits of its small terms, and m + log s loses log s's low
// digits at m's magnitude: together hundreds of ulp of log_softmax near logits of 1000.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/cpu/array.hpp"
#include "engine/cpu/elements.hpp"
#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/loops/reduce_loops.hpp"
#include "engine/cpu/walk.hpp"

namespace norva::engine::cpu::numeric::ops {

// The rows of K operands of one shape along `axis`: the other axes, merged where every operand
// allows (in operand 0's order), and each operand's step along the row.
template <std::size_t K>
struct Rows {
  WalkPlan<K> outer;
  std::size_t len = 0;
  std::array<std::ptrdiff_t, K> along{};
};

template <std::size_t K>
Rows<K> make_rows(std::span<const std::size_t> shape,
                  const std::array<std::span<const std::ptrdiff_t>, K>& strides, std::size_t axis) {
  Shape rest;
  std::array<Strides, K> rs;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i == axis) continue;
    rest.push_back(shape[i]);
    for (std::size_t k = 0; k < K; ++k) rs[k].push_back(strides[k][i]);
  }
  Rows<K> r;
  std::array<std::span<const std::ptrdiff_t>, K> spans;
  for (std::size_t k = 0; k < K; ++k) {
    spans[k] = rs[k].span();
    r.along[k] = strides[k][axis];
  }
  r.outer = make_plan<K>(rest, spans);
  r.len = shape[axis];
  if (r.len == 0) r.outer.empty = true;
  return r;
}

// Calls f(offsets) with each operand's element offset of the first element of every row.
template <std::size_t K, class F>
void for_each_row(const Rows<K>& rows, F&& f) {
  const WalkPlan<K>& p = rows.outer;
  if (p.empty) return;
  std::size_t d = p.extents.size();
  SmallVec<std::size_t, 8> idx(d, 0);
  std::array<std::ptrdiff_t, K> off{};
  for (;;) {
    f(off);
    std::size_t ax = d;
    for (;;) {
      if (ax == 0) return;
      --ax;
      for (std::size_t k = 0; k < K; ++k) off[k] += p.strides[k][ax];
      if (++idx[ax] < p.extents[ax]) break;
      for (std::size_t k = 0; k < K; ++k)
        off[k] -= p.strides[k][ax] * static_cast<std::ptrdiff_t>(p.extents[ax]);
      idx[ax] = 0;
    }
  }
}

// One row of n elements stepping by s, widened into buf; returns the dense binary32 row (buf, or
// the elements themselves when they already are dense binary32).
template <class T>
const float* load_row(const T* x, std::ptrdiff_t s, std::size_t n, float* buf) {
  if constexpr (std::is_same_v<T, float>) {
    if (s == 1) return x;
    for (std::size_t i = 0; i < n; ++i) buf[i] = x[static_cast<std::ptrdiff_t>(i) * s];
  } else {
    if (s == 1) {
      const auto* bits = reinterpret_cast<const std::uint16_t*>(x);
      loops::widen16<T>(bits, buf, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) buf[i] = widen(x[static_cast<std::ptrdiff_t>(i) * s]);
    }
  }
  return buf;
}

// Writes a dense binary32 row to n elements of a row-major result, rounding once.
template <class T>
void store_row(const float* v, T* out, std::size_t n) {
  if constexpr (std::is_same_v<T, float>) {
    if (v != out)
      for (std::size_t i = 0; i < n; ++i) out[i] = v[i];
  } else {
    auto* bits = reinterpret_cast<std::uint16_t*>(out);
    loops::narrow16<T>(v, bits, n);
  }
}

// Writes a dense binary32 row to n elements stepping by s, rounding once.
template <class T>
void put_row(const float* v, T* out, std::ptrdiff_t s, std::size_t n) {
  if (s == 1) {
    store_row(v, out, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[static_cast<std::ptrdiff_t>(i) * s] = narrow<T>(v[i]);
  }
}

// The maximum of a dense binary32 row (NaN when the row holds one).
inline float row_max(const float* x, std::size_t n) {
  const auto& t = loops::reduce_table();
  std::int32_t k =
      t.key[loops::kF32][static_cast<int>(loops::Extremum::Max)](x, 1, n, -0x7FFFFFFF - 1);
  return bits_to_f32(loops::key_to_f32_bits(k));
}

// The pairwise sum of a dense binary32 row.
inline float row_sum(const float* x, std::size_t n) {
  return loops::reduce_table().sum[loops::kF32](x, 1, n);
}

// Per row: its maximum m, and e = exp(x - m) written to `e` with their sum s, all in binary64
// (x - m is exact there).
struct RowExp {
  float max;
  double sum;
};
inline RowExp row_exp(const float* x, std::size_t n, double* e) {
  const float m = row_max(x, n);
  return {m, loops::reduce_table().exp_shift64(x, m, e, n)};
}

// The length of one scratch row for a walk over `rows`: the row length, or 0 when there is no row
// to walk. An operand without elements may still have an extent no memory holds ([0, 2^62]), so
// no buffer is ever sized by an extent alone.
template <std::size_t K>
std::size_t scratch_len(const Rows<K>& rows) {
  return rows.outer.empty ? 0 : rows.len;
}

// Scratch rows for one call, each scratch_len(rows) long: widened elements (a, c), results before
// rounding (b) and binary64 exponentials (e).
struct RowBuffers {
  std::vector<float> a, b, c;
  std::vector<double> e;
  explicit RowBuffers(std::size_t n) : a(n), b(n), c(n), e(n) {}
};

template <class T>
NdArray<T> softmax(const ArrayView<T>& x, std::size_t axis, bool log) {
  NdArray<T> out = NdArray<T>::row_major(x.shape);
  auto rows = make_rows<2>(x.shape, {out.strides().span(), x.strides.span()}, axis);
  RowBuffers buf(scratch_len(rows));
  std::size_t n = rows.len;
  for_each_row(rows, [&](const std::array<std::ptrdiff_t, 2>& off) {
    const float* v = load_row(x.data + off[1], rows.along[1], n, buf.a.data());
    T* o = out.data() + off[0];
    // The row's results go straight into a dense binary32 result, else through a buffer.
    float* r = buf.b.data();
    if constexpr (std::is_same_v<T, float>)
      if (rows.along[0] == 1) r = o;
    double* e = buf.e.data();
    RowExp re = row_exp(v, n, e);
    if (log) {
      const double log_sum = std::log(re.sum);
      const double m = re.max;
      for (std::size_t i = 0; i < n; ++i)
        r[i] = static_cast<float>((static_cast<double>(v[i]) - m) - log_sum);
    } else {
      // Times the binary64 reciprocal: its rounding is far below a binary32 ulp.
      const double inv = 1.0 / re.sum;
      for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<float>(e[i] * inv);
    }
    put_row(r, o, rows.along[0], n);
  });
  return out;
}

// The gradients, row by row, with y = softmax(x) recomputed, in binary64 and rounded once: for
// softmax y * (g - sum(g * y)), for log_softmax g - y * sum(g).
template <class T>
NdArray<T> softmax_backward(const ArrayView<T>& g, const ArrayView<T>& x, std::size_t axis,
                            bool log) {
  NdArray<T> out = NdArray<T>::row_major(x.shape);
  auto rows =
      make_rows<3>(x.shape, {out.strides().span(), x.strides.span(), g.strides.span()}, axis);
  std::size_t n = rows.len;
  RowBuffers buf(scratch_len(rows));
  std::vector<float> gbuf(scratch_len(rows));
  for_each_row(rows, [&](const std::array<std::ptrdiff_t, 3>& off) {
    const float* v = load_row(x.data + off[1], rows.along[1], n, buf.a.data());
    const float* gv = load_row(g.data + off[2], rows.along[2], n, gbuf.data());
    double* y = buf.e.data();
    RowExp re = row_exp(v, n, y);
    const double inv = 1.0 / re.sum;
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] * inv;
    float* r = buf.c.data();
    if (log) {
      double gs = 0.0;
      for (std::size_t i = 0; i < n; ++i) gs += gv[i];
      for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<float>(gv[i] - y[i] * gs);
    } else {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += gv[i] * y[i];
      for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<float>(y[i] * (gv[i] - dot));
    }
    put_row(r, out.data() + off[0], rows.along[0], n);
  });
  return out;
}

}  // namespace norva::engine::cpu::numeric::ops
