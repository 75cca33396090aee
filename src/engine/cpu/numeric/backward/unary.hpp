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

// g p x^(p-1), with x^(p-1) from the selected level's pow loop; 0 everywhere for p = 0.
inline void pow_derivative(float p, const float* g, const float* x, float* dx, std::size_t n) {
  if (p == 0.0f) {
    for (std::size_t i = 0; i < n; ++i) dx[i] = 0.0f;
    return;
  }
  float t[256];
  for (std::size_t start = 0; start < n; start += 256) {
    std::size_t m = n - start < 256 ? n - start : 256;
    loops::table().unary[static_cast<int>(UnaryFn::Pow)].by_type[loops::kF32](x + start, 1, t, 1, m,
                                                                              p - 1.0f);
    for (std::size_t i = 0; i < m; ++i) dx[start + i] = g[start + i] * (p * t[i]);
  }
}

// dx from the output gradient g and the saved value s (the operand x or the result y, as the
// function's Saved row says), in binary32, for n elements. At the points a formula leaves open the
// rows give what PyTorch gives: abs'(0) = 0, sqrt'(0) = g / 0, pow with p = 0 has gradient 0.
inline void derivative(UnaryFn fn, float p, const float* g, const float* s, float* dx,
                       std::size_t n) {
  auto rows = [&](auto d) {
    for (std::size_t i = 0; i < n; ++i) dx[i] = d(g[i], s[i]);
  };
  // clang-format off
  switch (fn) {
    case UnaryFn::Neg:     return rows([](float g, float) { return -g; });
    case UnaryFn::Abs:     return rows([](float g, float x) { return g * sign(x); });
    case UnaryFn::Exp:     return rows([](float g, float y) { return g * y; });
    case UnaryFn::Log:     return rows([](float g, float x) { return g / x; });
    case UnaryFn::Sqrt:    return rows([](float g, float y) { return g / (2.0f * y); });
    case UnaryFn::Tanh:    return rows([](float g, float y) { return g * (1.0f - y * y); });
    case UnaryFn::Sigmoid: return rows([](float g, float y) { return g * (1.0f - y) * y; });
    case UnaryFn::Pow:     return pow_derivative(p, g, s, dx, n);
    case UnaryFn::Relu:    return rows([](float g, float x) { return x > 0.0f ? g : 0.0f; });
    case UnaryFn::kCount:  return;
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
KResult<NdArray<T>> unary_backward(UnaryFn fn, float p, const ArrayView<T>& grad,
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
