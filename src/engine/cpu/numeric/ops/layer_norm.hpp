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

// The binary32 row loops (layer_norm.cpp), built for several instruction-set levels and chosen
// when first called. Sums run in 16 interleaved partial sums added in a fixed order, so every
// level gives the same bits.
struct TwoSums {
  float first, second;
};
// d[i] = x[i] - m; returns (sum d, sum d * d).
TwoSums center(const float* x, float m, float* d, std::size_t n);
// y[i] = (d[i] - c) * rstd * w[i] + b[i] (w, b: null for none).
void normalize(const float* d, float c, float rstd, const float* w, const float* b, float* y,
               std::size_t n);
// xhat[i] = (x[i] - mean) * rstd, gy[i] = g[i] * w[i] (or g[i]); returns (sum gy, sum gy * xhat).
TwoSums project(const float* x, const float* g, const float* w, float mean, float rstd, float* xhat,
                float* gy, std::size_t n);
// o[i] = (gy[i] - a - xhat[i] * bq) * rstd.
void input_grad(const float* gy, const float* xhat, float a, float bq, float rstd, float* o,
                std::size_t n);
// dw[i] += g[i] * xhat[i] and db[i] += g[i] (either may be null).
void accumulate(const float* g, const float* xhat, float* dw, float* db, std::size_t n);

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
    normalize(dbuf.data(), c, rstd, w, b, y, n);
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
      float* o = rbuf.data();
      if constexpr (std::is_same_v<T, float>) o = dx + r * n;
      input_grad(q, h, s.first * inv_n, s.second * inv_n, rstd, o, n);
      if constexpr (!std::is_same_v<T, float>) store_row(o, dx + r * n, n);
    }
    if (dw || db) accumulate(gv, h, dw, db, n);
  }
}

}  // namespace norva::engine::cpu::numeric::ops
