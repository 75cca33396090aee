/*
 * Convolution forward and backward are computed by gathering each batch element's patches into one
 * buffer and running one BLAS product per group on it. for_each_patch_row fixes the buffer's
 * layout: rows in (channel, ki, kj) order, each oh*ow long. Both im2col (gather, zero in the
 * padding) and col2im (scatter-add) use it, so they agree on that layout. In direct geometry the
 * input itself is the patch matrix and no buffer is allocated. Backward zeroes every destination
 * it is given before accumulating into it.
 */
#include "engine/cpu/numeric/ops/conv.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cpu/numeric/ops/blas.hpp"

namespace norva::engine::cpu::numeric::ops {

namespace {

using Idx = std::ptrdiff_t;

// The output columns [lo, hi) whose input column ox * s + off lies inside [0, extent).
struct Span {
  Idx lo, hi;
};
// Example: off = -2, s = 2, extent = 5, outs = 4 gives lo = (2 + 1) / 2 = 1 and hi = (7 + 1) / 2 =
// 4, so output columns 1..3 read input columns 0, 2, 4. The clamp keeps hi >= lo, so an empty span
// leaves the copy loops empty.
Span inside(Idx off, Idx s, Idx extent, Idx outs) {
  Idx lo = off >= 0 ? 0 : (-off + s - 1) / s;
  Idx hi = extent - off <= 0 ? 0 : (extent - off + s - 1) / s;
  lo = std::min(lo, outs);
  hi = std::clamp(hi, lo, outs);
  return {lo, hi};
}

// Walks every (patch row, output row) pair of one batch element: f(dst row of the patch buffer,
// input row or null when the kernel tap falls in the vertical padding, columns inside, column
// offset into the input row).
template <class P, class F>
void for_each_patch_row(const ConvGeom& g, P* patches, F&& f) {
  const Idx oh = static_cast<Idx>(g.oh), ow = static_cast<Idx>(g.ow);
  const Idx h = static_cast<Idx>(g.h), w = static_cast<Idx>(g.w);
  P* dst = patches;
  for (std::size_t c = 0; c < g.c; ++c)
    for (std::size_t ki = 0; ki < g.kh; ++ki)
      for (std::size_t kj = 0; kj < g.kw; ++kj) {
        // The column offset depends only on kj, so the span is computed once per tap and reused
        // for all oh output rows.
        Idx col_off = static_cast<Idx>(kj * g.dw) - static_cast<Idx>(g.pw);
        Span cols = inside(col_off, static_cast<Idx>(g.sw), w, ow);
        for (Idx oy = 0; oy < oh; ++oy, dst += ow) {
          Idx iy =
              oy * static_cast<Idx>(g.sh) + static_cast<Idx>(ki * g.dh) - static_cast<Idx>(g.ph);
          bool row_in = iy >= 0 && iy < h;
          // The row offset is c*h*w + iy*w; -1 marks a tap row in the vertical padding.
          f(dst, row_in ? static_cast<Idx>(c) * h * w + iy * w : Idx{-1}, cols, col_off);
        }
      }
}

// Gathers the patches of one batch element (x: C x H x W) into `patches`.
void im2col(const ConvGeom& g, const float* x, float* patches) {
  const Idx ow = static_cast<Idx>(g.ow), sw = static_cast<Idx>(g.sw);
  for_each_patch_row(g, patches, [&](float* dst, Idx row, Span cols, Idx off) {
    if (row < 0) {
      std::fill(dst, dst + ow, 0.0f);
      return;
    }
    // Only columns inside [cols.lo, cols.hi) are read through src; the rest of the patch row is
    // zero-filled.
    const float* src = x + row + off;
    std::fill(dst, dst + cols.lo, 0.0f);
    if (sw == 1)
      for (Idx ox = cols.lo; ox < cols.hi; ++ox) dst[ox] = src[ox];
    else
      for (Idx ox = cols.lo; ox < cols.hi; ++ox) dst[ox] = src[ox * sw];
    std::fill(dst + cols.hi, dst + ow, 0.0f);
  });
}

// Adds the columns back into the input positions they were gathered from (dx: C x H x W).
void col2im(const ConvGeom& g, const float* columns, float* dx) {
  const Idx sw = static_cast<Idx>(g.sw);
  for_each_patch_row(g, columns, [&](const float* src, Idx row, Span cols, Idx off) {
    // Padding rows were zeros in the gather and map to no input element, so nothing flows back.
    if (row < 0) return;
    float* d = dx + row + off;
    if (sw == 1)
      for (Idx ox = cols.lo; ox < cols.hi; ++ox) d[ox] += src[ox];
    else
      for (Idx ox = cols.lo; ox < cols.hi; ++ox) d[ox * sw] += src[ox];
  });
}

int as_int(std::size_t v) {
  return static_cast<int>(v);
}

}  // namespace

void conv_forward(const ConvGeom& g, const float* x, const float* weight, const float* bias,
                  float* out) {
  const std::size_t L = g.positions(), K = g.group_rows(), og = g.o / g.groups;
  const std::size_t in_size = g.c * g.h * g.w, out_size = g.o * L;
  // With no output positions, or no output channels per group, there is nothing to write.
  if (L == 0 || og == 0) return;
  // K is zero when c / groups is zero.
  if (K == 0) {
    // No input channels: the output is the bias alone.
    for (std::size_t i = 0; i < g.n * g.o; ++i)
      std::fill(out + i * L, out + (i + 1) * L, bias ? bias[i % g.o] : 0.0f);
    return;
  }
  std::vector<float> patches(g.direct() ? 0 : g.patch_elements());
  for (std::size_t n = 0; n < g.n; ++n) {
    const float* xn = x + n * in_size;
    float* on = out + n * out_size;
    const float* p = xn;
    if (!g.direct()) {
      im2col(g, xn, patches.data());
      p = patches.data();
    }
    for (std::size_t gi = 0; gi < g.groups; ++gi)
      blas::sgemm(false, false, as_int(og), as_int(L), as_int(K), weight + gi * og * K, as_int(K),
                  p + gi * K * L, as_int(L), on + gi * og * L, as_int(L));
    if (bias)
      for (std::size_t o = 0; o < g.o; ++o) {
        float b = bias[o];
        float* row = on + o * L;
        for (std::size_t l = 0; l < L; ++l) row[l] += b;
      }
  }
}

void conv_backward(const ConvGeom& g, const float* x, const float* weight, const float* dout,
                   float* dx, float* dweight, float* dbias) {
  const std::size_t L = g.positions(), K = g.group_rows(), og = g.o / g.groups;
  const std::size_t in_size = g.c * g.h * g.w, out_size = g.o * L;
  // dbias is filled before the early return, so it is correct even when dx and dweight are null or
  // K is zero.
  if (dbias) {
    std::fill(dbias, dbias + g.o, 0.0f);
    for (std::size_t n = 0; n < g.n; ++n)
      for (std::size_t o = 0; o < g.o; ++o) {
        const float* row = dout + n * out_size + o * L;
        float s = 0.0f;
        for (std::size_t l = 0; l < L; ++l) s += row[l];
        dbias[o] += s;
      }
  }
  if (dweight) std::fill(dweight, dweight + g.o * K, 0.0f);
  if (dx) std::fill(dx, dx + g.n * in_size, 0.0f);
  if ((!dx && !dweight) || L == 0 || og == 0 || K == 0) return;
  std::vector<float> buffer(g.direct() ? 0 : g.patch_elements());
  for (std::size_t n = 0; n < g.n; ++n) {
    const float* gn = dout + n * out_size;
    if (dweight) {
      const float* p = x + n * in_size;
      if (!g.direct()) {
        im2col(g, p, buffer.data());
        p = buffer.data();
      }
      for (std::size_t gi = 0; gi < g.groups; ++gi)
        blas::sgemm(false, true, as_int(og), as_int(K), as_int(L), gn + gi * og * L, as_int(L),
                    p + gi * K * L, as_int(L), dweight + gi * og * K, as_int(K), true);
    }
    if (dx) {
      float* dxn = dx + n * in_size;
      // In direct geometry the columns are dx itself; otherwise they overwrite the patch buffer,
      // which dweight has already finished using for this element, and col2im adds them into the
      // zeroed dx.
      float* cols = g.direct() ? dxn : buffer.data();
      for (std::size_t gi = 0; gi < g.groups; ++gi)
        blas::sgemm(true, false, as_int(K), as_int(L), as_int(og), weight + gi * og * K, as_int(K),
                    gn + gi * og * L, as_int(L), cols + gi * K * L, as_int(L));
      if (!g.direct()) col2im(g, cols, dxn);
    }
  }
}

}  // namespace norva::engine::cpu::numeric::ops
