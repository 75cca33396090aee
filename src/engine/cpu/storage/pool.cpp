// max pooling and its gradient: shape checks, binary32 comparison, the first maximum's index.
#include <cmath>
#include <limits>
#include <string>

#include "engine/cpu/numeric/ops/softmax.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace ops = numeric::ops;

namespace {

// A 1-d pool is held as a 2-d one of height 1: slot 0 keeps h = kh = sh = 1, ph = 0 and oh = 1.
// planes counts every leading (batch and channel) position.
struct PoolGeom {
  std::size_t planes, h, w, kh, kw, sh, sw, ph, pw, oh, ow;
};

Result<PoolGeom> pool_geometry(std::span<const std::size_t> xs, const PoolParams& p,
                               Shape* out_shape, const char* kind = "max") {
  const std::size_t sp = p.spatial;
  const std::string name = std::string(kind) + (sp == 1 ? "_pool1d" : "_pool2d");
  // With sp spatial axes the input has one leading axis (unbatched) or two (batched). For
  // max_pool2d that means 3 or 4 axes.
  if (xs.size() != sp + 1 && xs.size() != sp + 2)
    return value_error(name + ": input must have " + std::to_string(sp + 1) + " (unbatched) or " +
                       std::to_string(sp + 2) + " (batched) axes but has shape " + shape_str(xs));
  std::size_t in[2] = {1, 1}, k[2] = {1, 1}, st[2] = {1, 1}, pd[2] = {0, 0}, out[2] = {1, 1};
  for (std::size_t i = 0; i < sp; ++i) {
    // a maps spatial axis i to a slot: with sp = 2, axes 0 and 1 go to slots 0 and 1; with sp = 1,
    // the only axis goes to slot 1 (width).
    std::size_t a = 2 - sp + i;
    in[a] = xs[xs.size() - sp + i];
    k[a] = p.kernel[i];
    st[a] = p.stride[i];
    pd[a] = p.pad[i];
    if (k[a] == 0 || st[a] == 0)
      return value_error(name + ": kernel_size and stride must be positive");
    // With pd <= k / 2 and a non-empty input, every window overlaps at least one real element,
    // which max_pool needs because its starting index lies inside the window.
    if (2 * pd[a] > k[a])
      return value_error(name + ": padding " + std::to_string(pd[a]) +
                         " must be at most half of kernel_size " + std::to_string(k[a]));
    std::size_t padded = in[a] + 2 * pd[a];
    if (padded < k[a])
      return value_error(name + ": kernel_size " + std::to_string(k[a]) + " along spatial axis " +
                         std::to_string(i) + " exceeds the padded input's " +
                         std::to_string(padded));
    // Example: in = 4, k = 3, pd = 1, stride 2 gives padded = 6 and out = (6 - 3) / 2 + 1 = 2,
    // with windows starting at -1 and 1.
    out[a] = (padded - k[a]) / st[a] + 1;
  }
  std::size_t planes = 1;
  // planes multiplies the leading axes; for (N, C, H, W) it is N * C.
  for (std::size_t i = 0; i + sp < xs.size(); ++i) planes *= xs[i];
  // A plane must be indexable by std::uint32_t, because argmax stores plane-relative indices in
  // that type.
  if (in[0] * in[1] > std::numeric_limits<std::uint32_t>::max())
    return value_error(name + ": the input's planes are too large");
  *out_shape = Shape(xs.first(xs.size() - sp));
  for (std::size_t i = 0; i < sp; ++i) out_shape->push_back(out[2 - sp + i]);
  return PoolGeom{planes, in[0], in[1], k[0], k[1], st[0], st[1], pd[0], pd[1], out[0], out[1]};
}

template <class T>
const NdArray<T>& dense(const NdArray<T>& a, NdArray<T>& copy) {
  if (a.dense() && is_row_major(a.shape(), a.strides())) return a;
  copy = ops::copy_to_row_major(a.view());
  return copy;
}

}  // namespace

Result<CpuStorage> CpuStorage::max_pool(const PoolParams& p,
                                        std::vector<std::uint32_t>* argmax) const {
  const char* name = p.spatial == 1 ? "max_pool1d" : "max_pool2d";
  if (dtype() == DType::Bool)
    return type_error(std::string("Tensor Dtype not supported for this operation: ") + name);
  Shape out_shape;
  auto g = pool_geometry(shape(), p, &out_shape);
  if (!g) return std::unexpected(std::move(g.error()));
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      return internal_error("max_pool reached a Bool operand");
    } else {
      NdArray<T> copy;
      const NdArray<T>& x = dense(a, copy);
      auto out = NdArray<T>::row_major(std::move(out_shape));
      const std::size_t plane = g->h * g->w, outs = g->oh * g->ow;
      // argmax gets one plane-relative input index per output, grouped by plane in the same order
      // as the output.
      if (argmax) argmax->assign(g->planes * outs, 0);
      std::vector<float> row(plane);
      using Idx = std::ptrdiff_t;
      for (std::size_t pl = 0; pl < g->planes; ++pl) {
        // Each plane is read as binary32 values once; comparisons use these values, but the output
        // element is copied from x itself.
        const float* v = ops::load_row(x.data() + pl * plane, 1, plane, row.data());
        T* o = out.data() + pl * outs;
        for (std::size_t oy = 0; oy < g->oh; ++oy) {
          // y0 is the window's first row in unpadded coordinates and may be negative; ylo and yhi
          // clip it to the input, so padding is never read.
          Idx y0 = static_cast<Idx>(oy * g->sh) - static_cast<Idx>(g->ph);
          Idx ylo = std::max<Idx>(y0, 0), yhi = std::min<Idx>(y0 + Idx(g->kh), Idx(g->h));
          for (std::size_t ox = 0; ox < g->ow; ++ox) {
            Idx x0 = static_cast<Idx>(ox * g->sw) - static_cast<Idx>(g->pw);
            Idx xlo = std::max<Idx>(x0, 0), xhi = std::min<Idx>(x0 + Idx(g->kw), Idx(g->w));
            // PyTorch's rule: the first maximum (a later NaN replaces it).
            float best = -std::numeric_limits<float>::infinity();
            // at starts on the window's first real element, so a window of only -inf values still
            // returns a real element (its first) rather than an index outside the window.
            Idx at = ylo * Idx(g->w) + xlo;
            for (Idx iy = ylo; iy < yhi; ++iy)
              for (Idx ix = xlo; ix < xhi; ++ix) {
                float e = v[iy * Idx(g->w) + ix];
                // Once best is NaN, no number can replace it, since e > NaN is false; only another
                // NaN moves at.
                if (e > best || std::isnan(e)) {
                  best = e;
                  at = iy * Idx(g->w) + ix;
                }
              }
            std::size_t k = oy * g->ow + ox;
            // The maximum is copied from x in T, so the output is never rounded through binary32.
            o[k] = x.data()[pl * plane + static_cast<std::size_t>(at)];
            if (argmax) (*argmax)[pl * outs + k] = static_cast<std::uint32_t>(at);
          }
        }
      }
      return CpuStorage(std::move(out));
    }
  });
}

Result<CpuStorage> CpuStorage::max_pool_backward(std::span<const std::size_t> input_shape,
                                                 std::size_t spatial,
                                                 std::span<const std::uint32_t> argmax) const {
  // argmax must hold one index per gradient element, and the gradient's rank must equal the
  // input's.
  if (argmax.size() != numel() || shape().size() != input_shape.size() ||
      input_shape.size() < spatial)
    return internal_error("max_pool's gradient lost its indices");
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      // A non-float gradient cannot come from max_pool, so it is reported as a gradient mismatch.
      return grad_mismatch();
    } else {
      NdArray<T> copy;
      const NdArray<T>& g = dense(a, copy);
      std::size_t plane = 1, outs = 1;
      // plane multiplies the input's spatial extents and outs the gradient's; both shapes share
      // the same rank, so one index serves both.
      for (std::size_t i = input_shape.size() - spatial; i < input_shape.size(); ++i) {
        plane *= input_shape[i];
        outs *= shape()[i];
      }
      // With no outputs, planes is 0 and the scatter loop does nothing.
      const std::size_t n = numel(), planes = outs ? n / outs : 0;
      std::vector<float> gv(n), dx(cpu::numel(input_shape), 0.0f);
      const float* gp = n ? ops::load_row(g.data(), 1, n, gv.data()) : gv.data();
      // Outputs and inputs are grouped by plane in the same order.
      for (std::size_t pl = 0; pl < planes; ++pl)
        for (std::size_t k = 0; k < outs; ++k)
          dx[pl * plane + argmax[pl * outs + k]] += gp[pl * outs + k];
      // The sums are kept in binary32 and rounded to T once, in the store below.
      auto out = NdArray<T>::row_major(Shape(input_shape));
      if (!dx.empty()) ops::store_row(dx.data(), out.data(), dx.size());
      return CpuStorage(std::move(out));
    }
  });
}

// Calls f(output index, input index) for every (window, element inside the input) pair of one
// plane.
template <class F>
void for_each_window_element(const PoolGeom& g, F&& f) {
  using Idx = std::ptrdiff_t;
  // Windows are clipped to the input as in max_pool, so positions that fall in the padding are
  // never passed to f.
  for (std::size_t oy = 0; oy < g.oh; ++oy) {
    Idx y0 = static_cast<Idx>(oy * g.sh) - static_cast<Idx>(g.ph);
    Idx ylo = std::max<Idx>(y0, 0), yhi = std::min<Idx>(y0 + Idx(g.kh), Idx(g.h));
    for (std::size_t ox = 0; ox < g.ow; ++ox) {
      Idx x0 = static_cast<Idx>(ox * g.sw) - static_cast<Idx>(g.pw);
      Idx xlo = std::max<Idx>(x0, 0), xhi = std::min<Idx>(x0 + Idx(g.kw), Idx(g.w));
      for (Idx iy = ylo; iy < yhi; ++iy)
        for (Idx ix = xlo; ix < xhi; ++ix)
          f(oy * g.ow + ox, static_cast<std::size_t>(iy * Idx(g.w) + ix));
    }
  }
}

Result<CpuStorage> CpuStorage::avg_pool(const PoolParams& p) const {
  const char* name = p.spatial == 1 ? "avg_pool1d" : "avg_pool2d";
  if (dtype() == DType::Bool)
    return type_error(std::string("Tensor Dtype not supported for this operation: ") + name);
  Shape out_shape;
  auto g = pool_geometry(shape(), p, &out_shape, "avg");
  if (!g) return std::unexpected(std::move(g.error()));
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      return internal_error("avg_pool reached a Bool operand");
    } else {
      NdArray<T> copy;
      const NdArray<T>& x = dense(a, copy);
      auto out = NdArray<T>::row_major(std::move(out_shape));
      const std::size_t plane = g->h * g->w, outs = g->oh * g->ow;
      // The divisor is the full kernel area, padding included, not the count of elements visited.
      // With a 3x3 kernel and padding 1, a corner window sums 4 inputs and divides by 9.
      const float inv = 1.0f / static_cast<float>(g->kh * g->kw);
      std::vector<float> row(plane), acc(outs);
      for (std::size_t pl = 0; pl < g->planes; ++pl) {
        const float* v = ops::load_row(x.data() + pl * plane, 1, plane, row.data());
        // acc is reused for every plane and must be cleared before each plane's sums.
        std::fill(acc.begin(), acc.end(), 0.0f);
        for_each_window_element(*g, [&](std::size_t o, std::size_t i) { acc[o] += v[i]; });
        for (float& e : acc) e *= inv;
        if (outs) ops::store_row(acc.data(), out.data() + pl * outs, outs);
      }
      return CpuStorage(std::move(out));
    }
  });
}

Result<CpuStorage> CpuStorage::avg_pool_backward(std::span<const std::size_t> input_shape,
                                                 const PoolParams& p) const {
  Shape out_shape;
  // The geometry is rebuilt from the forward input's shape and the same parameters; the gradient
  // must then have exactly the output shape that they give.
  auto g = pool_geometry(input_shape, p, &out_shape, "avg");
  if (!g) return std::unexpected(std::move(g.error()));
  if (!std::ranges::equal(shape(), out_shape)) return grad_mismatch();
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      return grad_mismatch();
    } else {
      NdArray<T> copy;
      const NdArray<T>& gr = dense(a, copy);
      auto out = NdArray<T>::row_major(Shape(input_shape));
      const std::size_t plane = g->h * g->w, outs = g->oh * g->ow;
      const float inv = 1.0f / static_cast<float>(g->kh * g->kw);
      std::vector<float> grow(outs), dx(plane);
      for (std::size_t pl = 0; pl < g->planes; ++pl) {
        const float* gv =
            outs ? ops::load_row(gr.data() + pl * outs, 1, outs, grow.data()) : nullptr;
        std::fill(dx.begin(), dx.end(), 0.0f);
        // Each input gathers gv[o] / area from every window that covers it, which is the transpose
        // of avg_pool's sum.
        for_each_window_element(*g, [&](std::size_t o, std::size_t i) { dx[i] += gv[o] * inv; });
        if (plane) ops::store_row(dx.data(), out.data() + pl * plane, plane);
      }
      return CpuStorage(std::move(out));
    }
  });
}

}  // namespace norva::engine::cpu::storage
