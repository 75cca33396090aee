// conv1d/conv2d and their gradients: shape and element-type checks, binary32 operands, dispatch.
#include <climits>
#include <string>
#include <vector>

#include "engine/cpu/numeric/ops/conv.hpp"
#include "engine/cpu/numeric/ops/softmax.hpp"
#include "engine/cpu/numeric/ops/unary.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace ops = numeric::ops;

namespace {

std::string num(std::size_t v) {
  return std::to_string(v);
}

// The geometry of the convolution of x with weight, after checking every shape; `out_shape`
// receives the result's shape (without a batch axis when x has none).
Result<ops::ConvGeom> geometry(const CpuStorage& x, const CpuStorage& weight,
                               const CpuStorage* bias, const ConvParams& p, Shape* out_shape) {
  const std::size_t sp = p.spatial;
  // `name` and `axes` only shape the error messages; sp is 1 or 2 throughout.
  const std::string name = sp == 1 ? "conv1d" : "conv2d";
  const char* axes = sp == 1 ? "L" : "H, W";
  if (x.dtype() == DType::Bool || weight.dtype() == DType::Bool)
    return type_error("Tensor Dtype not supported for this operation: " + name);
  // The weight is checked, then the bias; a null bias is skipped.
  for (auto [s, what] : {std::pair{&weight, "weight"}, std::pair{bias, "bias"}})
    if (s && s->dtype() != x.dtype())
      return value_error("Tensor DType mismatch in " + name + ": the input is " +
                         std::string(dtype_name(x.dtype())) + " but " + what + " is " +
                         std::string(dtype_name(s->dtype())) + "; cast them to one type first.");
  std::span<const std::size_t> xs = x.shape(), ws = weight.shape();
  if (xs.size() != sp + 1 && xs.size() != sp + 2)
    return value_error(name + ": input must have " + num(sp + 1) + " (unbatched) or " +
                       num(sp + 2) + " (batched) axes (N, C, " + axes + ") but has shape " +
                       shape_str(xs));
  if (ws.size() != sp + 2)
    return value_error(name + ": weight must have " + num(sp + 2) +
                       " axes (out_channels, in_channels / groups, kernel) but has shape " +
                       shape_str(ws));
  const bool batched = xs.size() == sp + 2;
  // From here on, xs is (C, spatial…) whether or not a batch axis was given.
  if (batched) xs = xs.subspan(1);
  if (p.groups == 0) return value_error(name + ": groups must be positive");
  const std::size_t o = ws[0];
  if (o % p.groups)
    return value_error(name + ": weight's out_channels " + num(o) + " is not divisible by groups " +
                       num(p.groups));
  // Example: weight [8,4,3] with groups 2 needs 8 input channels.
  if (xs[0] != ws[1] * p.groups)
    return value_error(name + ": input has " + num(xs[0]) +
                       " channels but weight expects in_channels * groups = " + num(ws[1]) + " * " +
                       num(p.groups) + " = " + num(ws[1] * p.groups) + " (weight's shape " +
                       shape_str(ws) + ")");
  if (bias && !(bias->shape().size() == 1 && bias->shape()[0] == o))
    return value_error(name + ": bias must have shape [" + num(o) +
                       "] (weight's out_channels) but has shape " + shape_str(bias->shape()));
  if (p.same)
    for (std::size_t i = 0; i < sp; ++i)
      if (p.stride[i] != 1)
        return value_error(name + ": padding='same' is not supported for strided convolutions");
  // Spatial extents as two axes (a one-axis convolution has height 1).
  std::size_t in[2] = {1, 1}, k[2] = {1, 1}, st[2] = {1, 1}, d[2] = {1, 1}, lo[2] = {0, 0},
              out[2] = {1, 1};
  for (std::size_t i = 0; i < sp; ++i) {
    // A one-axis convolution fills slot 1, so slot 0 keeps height 1, stride 1 and no padding.
    std::size_t a = 2 - sp + i;
    in[a] = xs[1 + i];
    k[a] = ws[2 + i];
    st[a] = p.stride[i];
    d[a] = p.dilation[i];
    if (st[a] == 0) return value_error(name + ": stride must be positive");
    if (d[a] == 0) return value_error(name + ": dilation must be positive");
    if (k[a] == 0)
      return value_error(name + ": weight's kernel extents must be positive but its shape is " +
                         shape_str(ws));
    // The dilated extent for d=2 and k=3 is 2·2+1 = 5.
    std::size_t extent = d[a] * (k[a] - 1) + 1;
    std::size_t plo = p.pad_lo[i], phi = p.pad_hi[i];
    if (p.same) {
      // 'same' puts half the padding before and the rest after. With d(k−1) = 3, plo is 1 and phi
      // is 2.
      plo = d[a] * (k[a] - 1) / 2;
      phi = d[a] * (k[a] - 1) - plo;
    }
    lo[a] = plo;
    std::size_t padded = in[a] + plo + phi;
    if (padded < extent)
      return value_error(name + ": the kernel's dilated extent " + num(extent) +
                         " along spatial axis " + num(i) + " exceeds the padded input's " +
                         num(padded) + " (input " + num(in[a]) + " + padding " + num(plo) + " + " +
                         num(phi) + ")");
    // Example: input 10 with padding 1+1, k=3, d=1 and stride 2 gives padded 12, extent 3 and
    // (12−3)/2+1 = 5 outputs.
    out[a] = (padded - extent) / st[a] + 1;
  }
  ops::ConvGeom g{batched ? x.shape()[0] : 1,
                  xs[0],
                  in[0],
                  in[1],
                  o,
                  k[0],
                  k[1],
                  p.groups,
                  st[0],
                  st[1],
                  lo[0],
                  lo[1],
                  d[0],
                  d[1],
                  out[0],
                  out[1]};
  // The extents must fit in int for the matrix product. The division test rejects a
  // group_rows·positions product that wraps around size_t.
  if (g.positions() > INT_MAX || g.group_rows() > INT_MAX || o > INT_MAX ||
      g.group_rows() * g.positions() / (g.positions() ? g.positions() : 1) != g.group_rows())
    return value_error(name + ": the patch matrix is too large for the matrix product");
  *out_shape = Shape{};
  if (batched) out_shape->push_back(g.n);
  out_shape->push_back(o);
  for (std::size_t i = 0; i < sp; ++i) out_shape->push_back(out[2 - sp + i]);
  return g;
}

// The elements of `a` as a dense row-major binary32 array: `a` itself when it is one, else
// widened (or copied) into `buf`.
template <class T>
const float* as_f32(const NdArray<T>& a, std::vector<float>& buf) {
  // A dense row-major binary32 array is used in place, without a copy.
  if constexpr (std::is_same_v<T, float>)
    if (a.dense() && is_row_major(a.shape(), a.strides())) return a.data();
  NdArray<T> copy;
  const NdArray<T>* r = &a;
  // Any other layout is first copied to dense row-major, so load_row reads one contiguous run.
  if (!(a.dense() && is_row_major(a.shape(), a.strides()))) {
    copy = ops::copy_to_row_major(a.view());
    r = &copy;
  }
  buf.resize(r->numel());
  if (!buf.empty()) {
    // load_row returns where the binary32 values are; when that is not buf, they are copied into
    // it so the result always points into buf.
    const float* v = ops::load_row(r->data(), 1, buf.size(), buf.data());
    if (v != buf.data()) std::copy(v, v + buf.size(), buf.data());
  }
  return buf.data();
}

// A new storage of `shape` filled by `fill(float*)`: straight into a binary32 result, else through
// a binary32 buffer rounded once.
template <class T, class F>
CpuStorage filled(Shape shape, F&& fill) {
  auto out = NdArray<T>::row_major(std::move(shape));
  // A binary32 result is filled in place. Other types are filled into a float buffer and then
  // rounded by store_row.
  if constexpr (std::is_same_v<T, float>) {
    fill(out.data());
  } else {
    std::vector<float> buf(out.numel());
    fill(buf.data());
    if (!buf.empty()) ops::store_row(buf.data(), out.data(), buf.size());
  }
  return CpuStorage(std::move(out));
}

}  // namespace

Result<CpuStorage> CpuStorage::conv(const CpuStorage& weight, const CpuStorage* bias,
                                    const ConvParams& p) const {
  Shape out_shape;
  // Every shape and type check runs before dispatch, so a Bool operand never reaches the kernels.
  auto g = geometry(*this, weight, bias, p, &out_shape);
  if (!g) return std::unexpected(std::move(g.error()));
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      return internal_error("conv reached a Bool operand");
    } else {
      std::vector<float> xb, wb, bb;
      const float* x = as_f32(a, xb);
      // geometry has checked that weight and bias share this operand's type, so get_if<T> finds
      // them.
      const float* w = as_f32(*weight.get_if<T>(), wb);
      const float* b = bias ? as_f32(*bias->get_if<T>(), bb) : nullptr;
      return filled<T>(std::move(out_shape),
                       [&](float* out) { ops::conv_forward(*g, x, w, b, out); });
    }
  });
}

Result<ConvGrads> CpuStorage::backward_conv(const CpuStorage& grad, const CpuStorage& weight,
                                            const ConvParams& p, bool need_x, bool need_weight,
                                            bool need_bias) const {
  Shape out_shape;
  // geometry recomputes the forward output shape without a bias; the bias gradient needs only the
  // output channels.
  auto g = geometry(*this, weight, nullptr, p, &out_shape);
  if (!g) return std::unexpected(std::move(g.error()));
  // grad must have this operand's type and the exact forward output shape.
  if (grad.dtype() != dtype() || !std::ranges::equal(grad.shape(), out_shape))
    return grad_mismatch();
  return visit(*this, [&](const auto& a) -> Result<ConvGrads> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (!is_float_v<T>) {
      return internal_error("conv's gradient reached a Bool operand");
    } else {
      std::vector<float> xb, wb, gb;
      const float* x = as_f32(a, xb);
      const float* w = as_f32(*weight.get_if<T>(), wb);
      const float* dout = as_f32(*grad.get_if<T>(), gb);
      // The gradients asked for are computed in binary32 in one call: straight into binary32
      // results, else into buffers rounded once.
      struct Dest {
        NdArray<T> array;
        std::vector<float> buf;
        float* data() {
          if constexpr (std::is_same_v<T, float>)
            return array.data();
          else
            return buf.data();
        }
        CpuStorage done() {
          if constexpr (!std::is_same_v<T, float>)
            if (!buf.empty()) ops::store_row(buf.data(), array.data(), buf.size());
          return CpuStorage(std::move(array));
        }
      };
      // A gradient that is not needed stays an empty Dest, and conv_backward receives nullptr for
      // it.
      auto dest = [](bool need, Shape shape) {
        Dest d;
        if (!need) return d;
        d.array = NdArray<T>::row_major(std::move(shape));
        if constexpr (!std::is_same_v<T, float>) d.buf.resize(d.array.numel());
        return d;
      };
      std::size_t o = g->o;
      Dest dx = dest(need_x, Shape(shape())), dw = dest(need_weight, Shape(weight.shape())),
           db = dest(need_bias, Shape(std::span<const std::size_t>(&o, 1)));
      ops::conv_backward(*g, x, w, dout, need_x ? dx.data() : nullptr,
                         need_weight ? dw.data() : nullptr, need_bias ? db.data() : nullptr);
      ConvGrads out;
      // Only the requested gradients are rounded into storages and set; the others stay empty.
      if (need_x) out.x.emplace(dx.done());
      if (need_weight) out.weight.emplace(dw.done());
      if (need_bias) out.bias.emplace(db.done());
      return out;
    }
  });
}

}  // namespace norva::engine::cpu::storage
