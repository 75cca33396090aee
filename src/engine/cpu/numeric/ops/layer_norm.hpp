// Layer normalisation of the rows of a row-major array (each row: the trailing normalised
// elements), forward and backward, one pass over the rows each. All arithmetic is binary32 on a
// widened copy of the row; 16-bit results are rounded once.
//
// Per row of n elements: m0 = sum(x) / n (pairwise); d = x - m0, which is exact or nearly so
// however large the row's mean is, since x and m0 are close; then the corrected two-pass
// moments c = sum(d) / n, var = sum(d * d) / n - c * c, and mean = m0 + c. The output is
// (d - c) * rstd * weight + bias with rstd = 1 / sqrt(var + eps).
//
// Backward, with xhat = (x - mean) * rstd and gy = g * weight:
// dx = rstd * (gy - sum(gy) / n - xhat * sum(gy * xhat) / n), dweight = sum over rows of
// g * xhat, dbias = sum over rows of g.
#pragma once

#include <cmath>
#include <type_traits>
#include <vector>

#include "engine/cpu/numeric/ops/softmax.hpp"

namespace norva::engine::cpu::numeric::ops {

namespace layer_norm_detail {

constexpr std::size_t kLanes = 16;

// Sums of a and of a * b over n elements in kLanes interleaved partial sums, added in a fixed
// order (the compiler keeps the lanes in vector registers).
struct TwoSums {
  float first, second;
};
inline float lanes_total(const float* acc) {
  float t = 0.0f;
  for (std::size_t l = 0; l < kLanes; ++l) t += acc[l];
  return t;
}

// d[i] = x[i] - m; returns (sum d, sum d * d).
inline TwoSums center(const float* x, float m, float* d, std::size_t n) {
  float s1[kLanes] = {}, s2[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) {
      float v = x[i + l] - m;
      d[i + l] = v;
      s1[l] += v;
      s2[l] += v * v;
    }
  for (std::size_t l = 0; i < n; ++i, ++l) {
    float v = x[i] - m;
    d[i] = v;
    s1[l] += v;
    s2[l] += v * v;
  }
  return {lanes_total(s1), lanes_total(s2)};
}

// xhat[i] = (x[i] - mean) * rstd, gy[i] = g[i] * w[i] (or g[i]); returns (sum gy, sum gy * xhat).
inline TwoSums project(const float* x, const float* g, const float* w, float mean, float rstd,
                       float* xhat, float* gy, std::size_t n) {
  float s1[kLanes] = {}, s2[kLanes] = {};
  auto one = [&](std::size_t i, std::size_t l) {
    float h = (x[i] - mean) * rstd;
    float q = w ? g[i] * w[i] : g[i];
    xhat[i] = h;
    gy[i] = q;
    s1[l] += q;
    s2[l] += q * h;
  };
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) one(i + l, l);
  for (std::size_t l = 0; i < n; ++i, ++l) one(i, l);
  return {lanes_total(s1), lanes_total(s2)};
}

}  // namespace layer_norm_detail

// x: `rows` rows of n elements, dense; w, b: n binary32 values or null. stats (2 * rows floats)
// receives mean and rstd per row when not null. `out` is a fresh row-major array of x's shape.
template <class T>
void layer_norm(const T* x, std::size_t rows, std::size_t n, const float* w, const float* b,
                float eps, float* stats, T* out) {
  using namespace layer_norm_detail;
  std::vector<float> xbuf(n), dbuf(n), ybuf(n);
  const float inv_n = 1.0f / static_cast<float>(n);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* v = load_row(x + r * n, 1, n, xbuf.data());
    float m0 = row_sum(v, n) * inv_n;
    TwoSums s = center(v, m0, dbuf.data(), n);
    float c = s.first * inv_n;
    float var = std::max(s.second * inv_n - c * c, 0.0f);
    float rstd = 1.0f / std::sqrt(var + eps);
    if (stats) {
      stats[2 * r] = m0 + c;
      stats[2 * r + 1] = rstd;
    }
    float* y = ybuf.data();
    if constexpr (std::is_same_v<T, float>) y = out + r * n;
    const float* d = dbuf.data();
    if (w && b)
      for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd * w[i] + b[i];
    else if (w)
      for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd * w[i];
    else if (b)
      for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd + b[i];
    else
      for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd;
    if constexpr (!std::is_same_v<T, float>) store_row(y, out + r * n, n);
  }
}

// The gradients: dx (rows x n, or null), dw and db (n binary32 accumulators each, zeroed by the
// caller, or null).
template <class T>
void layer_norm_backward(const T* x, const T* g, std::size_t rows, std::size_t n, const float* w,
                         const float* stats, T* dx, float* dw, float* db) {
  using namespace layer_norm_detail;
  std::vector<float> xbuf(n), gbuf(n), hbuf(n), qbuf(n), rbuf(n);
  const float inv_n = 1.0f / static_cast<float>(n);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* v = load_row(x + r * n, 1, n, xbuf.data());
    const float* gv = load_row(g + r * n, 1, n, gbuf.data());
    float mean = stats[2 * r], rstd = stats[2 * r + 1];
    float* h = hbuf.data();
    float* q = qbuf.data();
    TwoSums s = project(v, gv, w, mean, rstd, h, q, n);
    if (dx) {
      float a = s.first * inv_n, bq = s.second * inv_n;
      float* o = rbuf.data();
      if constexpr (std::is_same_v<T, float>) o = dx + r * n;
      for (std::size_t i = 0; i < n; ++i) o[i] = (q[i] - a - h[i] * bq) * rstd;
      if constexpr (!std::is_same_v<T, float>) store_row(o, dx + r * n, n);
    }
    if (dw)
      for (std::size_t i = 0; i < n; ++i) dw[i] += gv[i] * h[i];
    if (db)
      for (std::size_t i = 0; i < n; ++i) db[i] += gv[i];
  }
}

}  // namespace norva::engine::cpu::numeric::ops
