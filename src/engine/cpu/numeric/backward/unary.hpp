// Gradients of the one-operand functions of engine/cpu/unary.hpp: one derivative row per function,
// and the kernel that applies a row to a gradient.
#pragma once

#include "engine/cpu/layout.hpp"
#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/numeric/ops/binary.hpp"
#include "engine/cpu/unary.hpp"
#include "engine/cpu/walk.hpp"

namespace norva::engine::cpu::numeric::backward {

// sign(x) with sign(0) = sign(NaN) = 0.
inline float sign(float x) {
  return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f;
}

// out = fn(in) for n binary32 values through the selected level's loop of fn.
inline void forward_f32(UnaryFn fn, const float* in, float* out, std::size_t n,
                        UnaryParams param = {}) {
  loops::table().unary[static_cast<int>(fn)].by_type[loops::kF32](in, 1, out, 1, n, param);
}

// g p x^(p-1), with x^(p-1) from the selected level's pow loop; 0 everywhere for p = 0.
inline void pow_derivative(float p, const float* g, const float* x, float* dx, std::size_t n) {
  if (p == 0.0f) {
    for (std::size_t i = 0; i < n; ++i) dx[i] = 0.0f;
    return;
  }
  float t[256];
  for (std::size_t start = 0; start < n; start += 256) {
    std::size_t m = n - start < 256 ? n - start : 256;
    forward_f32(UnaryFn::Pow, x + start, t, m, p - 1.0f);
    for (std::size_t i = 0; i < m; ++i) dx[start + i] = g[start + i] * (p * t[i]);
  }
}

// The derivatives of erf and of the activations written in exp, erf, tanh or sigmoid of x (as
// PyTorch writes them), those functions taken from the selected level's loops a block at a time.
// At infinite x, where the formulas give 0 times infinity, gelu and silu take their limits (1 at
// +inf, 0 at -inf), as their forward values do.
inline void derivative_through(UnaryFn fn, UnaryParams param, const float* g, const float* x,
                               float* dx, std::size_t n) {
  constexpr float kTwoOverSqrtPi = 0x1.20dd76p+0f;  // 2 / sqrt(pi)
  constexpr float kSqrtHalf = 0x1.6a09e6p-1f;       // 1 / sqrt(2)
  constexpr float kInvSqrtTwoPi = 0x1.988454p-2f;   // 1 / sqrt(2 pi)
  constexpr float kBeta = 0x1.988454p-1f;           // sqrt(2 / pi)
  constexpr float kKappa = 0.044715f;
  constexpr float kInf = __builtin_inff();
  alignas(64) float u[256], a[256], b[256];
  auto limit = [](float x, float v) { return x == kInf ? 1.0f : x == -kInf ? 0.0f : v; };
  for (std::size_t start = 0; start < n; start += 256) {
    std::size_t m = n - start < 256 ? n - start : 256;
    const float* xs = x + start;
    const float* gs = g + start;
    float* ds = dx + start;
    switch (fn) {
      case UnaryFn::Erf:  // 2 / sqrt(pi) e^(-x^2)
        for (std::size_t i = 0; i < m; ++i) u[i] = -(xs[i] * xs[i]);
        forward_f32(UnaryFn::Exp, u, a, m);
        for (std::size_t i = 0; i < m; ++i) ds[i] = gs[i] * (kTwoOverSqrtPi * a[i]);
        break;
      case UnaryFn::Gelu:  // Phi(x) + x phi(x)
        for (std::size_t i = 0; i < m; ++i) u[i] = xs[i] * kSqrtHalf;
        forward_f32(UnaryFn::Erf, u, a, m);
        for (std::size_t i = 0; i < m; ++i) u[i] = -0.5f * xs[i] * xs[i];
        forward_f32(UnaryFn::Exp, u, b, m);
        for (std::size_t i = 0; i < m; ++i) {
          float cdf = 0.5f * (1.0f + a[i]);
          float pdf = kInvSqrtTwoPi * b[i];
          ds[i] = gs[i] * limit(xs[i], cdf + xs[i] * pdf);
        }
        break;
      case UnaryFn::GeluTanh:  // with t = tanh(u): (1 + t) / 2 + x / 2 (1 - t^2) u'
        for (std::size_t i = 0; i < m; ++i) u[i] = kBeta * (xs[i] + kKappa * xs[i] * xs[i] * xs[i]);
        forward_f32(UnaryFn::Tanh, u, a, m);
        for (std::size_t i = 0; i < m; ++i) {
          float t = a[i];
          float left = 0.5f * xs[i];
          float right = 1.0f + t;
          float slope = t * t == 1.0f ? 0.0f  // also where x^2 overflows
                                      : left * (1.0f - t * t) * kBeta *
                                            (1.0f + 3.0f * kKappa * xs[i] * xs[i]);
          ds[i] = gs[i] * limit(xs[i], 0.5f * right + slope);
        }
        break;
      case UnaryFn::Silu:  // s (1 + x (1 - s)), s = sigmoid(x)
        forward_f32(UnaryFn::Sigmoid, xs, a, m);
        for (std::size_t i = 0; i < m; ++i)
          ds[i] = gs[i] * limit(xs[i], a[i] * (1.0f + xs[i] * (1.0f - a[i])));
        break;
      case UnaryFn::Softplus:  // sigmoid(beta x), or 1 where the forward step gave x
        for (std::size_t i = 0; i < m; ++i) u[i] = xs[i] * param.p;
        forward_f32(UnaryFn::Sigmoid, u, a, m);
        for (std::size_t i = 0; i < m; ++i) ds[i] = u[i] > param.q ? gs[i] : gs[i] * a[i];
        break;
      default:
        return;
    }
  }
}

// dx from the output gradient g and the saved value s (the operand x or the result y, as the
// function's Saved row says), in binary32, for n elements. At the points a formula leaves open the
// rows give what PyTorch gives: abs'(0) = 0, sqrt'(0) = g / 0, pow with p = 0 has gradient 0,
// leaky_relu'(0) = the slope. Every function needs its case here: a missing one is a compile error.
inline void derivative(UnaryFn fn, UnaryParams p, const float* g, const float* s, float* dx,
                       std::size_t n) {
  auto rows = [&](auto d) {
    for (std::size_t i = 0; i < n; ++i) dx[i] = d(g[i], s[i]);
  };
  const float slope = p.p;
  // clang-format off
  switch (fn) {
    case UnaryFn::Neg:       return rows([](float g, float) { return -g; });
    case UnaryFn::Abs:       return rows([](float g, float x) { return g * sign(x); });
    case UnaryFn::Exp:       return rows([](float g, float y) { return g * y; });
    case UnaryFn::Log:       return rows([](float g, float x) { return g / x; });
    case UnaryFn::Sqrt:      return rows([](float g, float y) { return g / (2.0f * y); });
    case UnaryFn::Tanh:      return rows([](float g, float y) { return g * (1.0f - y * y); });
    case UnaryFn::Sigmoid:   return rows([](float g, float y) { return g * (1.0f - y) * y; });
    case UnaryFn::Pow:       return pow_derivative(p.p, g, s, dx, n);
    case UnaryFn::Relu:      return rows([](float g, float x) { return x > 0.0f ? g : 0.0f; });
    case UnaryFn::Erf:
    case UnaryFn::Gelu:
    case UnaryFn::GeluTanh:
    case UnaryFn::Silu:
    case UnaryFn::Softplus:  return derivative_through(fn, p, g, s, dx, n);
    case UnaryFn::LeakyRelu: return rows([=](float g, float x) { return x > 0.0f ? g : g * slope; });
    case UnaryFn::kCount:    return;
  }
  // clang-format on
}

// A run of n elements stepping by `step`, as binary32 (16-bit types widened exactly).
template <class T>
void load_f32(const T* in, std::ptrdiff_t step, std::size_t n, float* out) {
  if constexpr (std::is_same_v<T, float>) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[static_cast<std::ptrdiff_t>(i) * step];
  } else {
    std::uint16_t bits[256];
    for (std::size_t i = 0; i < n; ++i) bits[i] = in[static_cast<std::ptrdiff_t>(i) * step].bits;
    loops::widen16<T>(bits, out, n);
  }
}

// The binary32 values rounded once to T and stored with the given step.
template <class T>
void store_f32(const float* in, T* out, std::ptrdiff_t step, std::size_t n) {
  if constexpr (std::is_same_v<T, float>) {
    for (std::size_t i = 0; i < n; ++i) out[static_cast<std::ptrdiff_t>(i) * step] = in[i];
  } else {
    std::uint16_t bits[256];
    loops::narrow16<T>(in, bits, n);
    for (std::size_t i = 0; i < n; ++i) out[static_cast<std::ptrdiff_t>(i) * step] = T{bits[i]};
  }
}

// The gradient of fn's operand: the derivative row over grad and saved (both of the operand's
// shape), computed in binary32 and rounded once; laid out like any two-operand result.
template <class T>
KResult<NdArray<T>> unary_backward(UnaryFn fn, UnaryParams p, const ArrayView<T>& grad,
                                   const ArrayView<T>& saved) {
  if (!(grad.shape == saved.shape))
    return kfail(std::string("Shape mismatch in ") + unary_info(fn).name + " backward: grad " +
                 shape_str(grad.shape) + " vs saved " + shape_str(saved.shape));
  NdArray<T> out(grad.shape, two_operand_result_strides(grad.shape, grad.strides, saved.strides));
  if (out.numel() == 0) return out;
  auto plan =
      make_plan<3>(grad.shape, {out.strides().span(), grad.strides.span(), saved.strides.span()});
  run_plan<3>(
      plan,
      {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(const_cast<T*>(grad.data)),
       reinterpret_cast<char*>(const_cast<T*>(saved.data))},
      {sizeof(T), sizeof(T), sizeof(T)},
      [&](const std::array<char*, 3>& ptr, const std::array<std::ptrdiff_t, 3>& st, std::size_t n) {
        constexpr std::size_t kBlock = 256;
        alignas(64) float gb[kBlock];
        alignas(64) float sb[kBlock];
        for (std::size_t start = 0; start < n; start += kBlock) {
          std::size_t m = n - start < kBlock ? n - start : kBlock;
          std::ptrdiff_t off = static_cast<std::ptrdiff_t>(start);
          load_f32(reinterpret_cast<const T*>(ptr[1]) + off * st[1], st[1], m, gb);
          load_f32(reinterpret_cast<const T*>(ptr[2]) + off * st[2], st[2], m, sb);
          derivative(fn, p, gb, sb, gb, m);
          store_f32(gb, reinterpret_cast<T*>(ptr[0]) + off * st[0], st[0], m);
        }
      });
  return out;
}

}  // namespace norva::engine::cpu::numeric::backward
