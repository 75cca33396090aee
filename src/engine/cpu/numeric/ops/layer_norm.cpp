// The binary32 row loops of layer normalisation. Each is built for AVX-512, AVX2 and the base
// instruction set and chosen on first call. The arithmetic is the same at every level (no fused
// multiply-add: the build turns contraction off; sums in kLanes partial sums that vector lanes
// hold side by side and that are added in a fixed order), so results do not depend on the level.
#include "engine/cpu/numeric/ops/layer_norm.hpp"

#define NORVA_ROW_LOOP __attribute__((target_clones("avx512f", "avx2", "default")))

namespace norva::engine::cpu::numeric::ops::layer_norm_detail {

namespace {

constexpr std::size_t kLanes = 16;

inline float lanes_total(const float* acc) {
  float t = 0.0f;
  for (std::size_t l = 0; l < kLanes; ++l) t += acc[l];
  return t;
}

// Runs one(i, lane) for i < n, in blocks of kLanes.
template <class F>
inline void in_lanes(std::size_t n, F&& one) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) one(i + l, l);
  for (std::size_t l = 0; i < n; ++i, ++l) one(i, l);
}

}  // namespace

NORVA_ROW_LOOP TwoSums center(const float* __restrict x, float m, float* __restrict d,
                              std::size_t n) {
  float s1[kLanes] = {}, s2[kLanes] = {};
  in_lanes(n, [&](std::size_t i, std::size_t l) {
    float v = x[i] - m;
    d[i] = v;
    s1[l] += v;
    s2[l] += v * v;
  });
  return {lanes_total(s1), lanes_total(s2)};
}

NORVA_ROW_LOOP void normalize(const float* __restrict d, float c, float rstd,
                              const float* __restrict w, const float* __restrict b,
                              float* __restrict y, std::size_t n) {
  if (w && b)
    for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd * w[i] + b[i];
  else if (w)
    for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd * w[i];
  else if (b)
    for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd + b[i];
  else
    for (std::size_t i = 0; i < n; ++i) y[i] = (d[i] - c) * rstd;
}

NORVA_ROW_LOOP TwoSums project(const float* __restrict x, const float* __restrict g,
                               const float* __restrict w, float mean, float rstd,
                               float* __restrict xhat, float* __restrict gy, std::size_t n) {
  float s1[kLanes] = {}, s2[kLanes] = {};
  if (w)
    in_lanes(n, [&](std::size_t i, std::size_t l) {
      float h = (x[i] - mean) * rstd;
      float q = g[i] * w[i];
      xhat[i] = h;
      gy[i] = q;
      s1[l] += q;
      s2[l] += q * h;
    });
  else
    in_lanes(n, [&](std::size_t i, std::size_t l) {
      float h = (x[i] - mean) * rstd;
      float q = g[i];
      xhat[i] = h;
      gy[i] = q;
      s1[l] += q;
      s2[l] += q * h;
    });
  return {lanes_total(s1), lanes_total(s2)};
}

NORVA_ROW_LOOP void input_grad(const float* __restrict gy, const float* __restrict xhat, float a,
                               float bq, float rstd, float* __restrict o, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = (gy[i] - a - xhat[i] * bq) * rstd;
}

NORVA_ROW_LOOP void accumulate(const float* __restrict g, const float* __restrict xhat,
                               float* __restrict dw, float* __restrict db, std::size_t n) {
  if (dw)
    for (std::size_t i = 0; i < n; ++i) dw[i] += g[i] * xhat[i];
  if (db)
    for (std::size_t i = 0; i < n; ++i) db[i] += g[i];
}

}  // namespace norva::engine::cpu::numeric::ops::layer_norm_detail
