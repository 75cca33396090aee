/*
 * Converts binary64 hyperparameters into binary32 SgdScalars and AdamScalars, then applies one SGD
 * or Adam step in place over n elements. Each update function reads its scalars once to choose a
 * loop instantiation, so every branch on decay, momentum, Nesterov and decoupling is settled
 * before the element loop runs. Each loop reads the value, gradient and state at one index and
 * writes the value and state back.
 */
#include "engine/cpu/optim/update.hpp"

#include <cmath>

namespace norva::engine::cpu::optim {

SgdScalars sgd_scalars(double lr, double momentum, double dampening, double weight_decay,
                       bool nesterov, bool first) {
  // 1 - dampening is formed in binary64 before its single rounding, so a dampening of 0 gives
  // exactly 1.
  return SgdScalars{static_cast<float>(-lr),
                    static_cast<float>(weight_decay),
                    static_cast<float>(momentum),
                    static_cast<float>(1.0 - dampening),
                    nesterov,
                    first};
}

AdamScalars adam_scalars(double lr, double beta1, double beta2, double eps, double weight_decay,
                         bool decoupled, long long step) {
  double s = static_cast<double>(step);
  // With beta1 0.9 at step 1, bias1 is 0.1, so an lr of 1e-3 gives a neg_step_size of -0.01.
  double bias1 = 1.0 - std::pow(beta1, s);
  double bias2 = 1.0 - std::pow(beta2, s);
  // Decoupled decay scales the value and leaves weight_decay at 0, while the other case keeps
  // decay_factor at 1, so adam_update never sees both kinds of decay.
  return AdamScalars{decoupled ? static_cast<float>(1.0 - lr * weight_decay) : 1.0f,
                     decoupled ? 0.0f : static_cast<float>(weight_decay),
                     static_cast<float>(1.0 - beta1),
                     static_cast<float>(beta2),
                     static_cast<float>(1.0 - beta2),
                     static_cast<float>(-(lr / bias1)),
                     static_cast<float>(std::pow(bias2, 0.5)),
                     static_cast<float>(eps)};
}

// The branches on the scalars are hoisted out of the loops (one loop per case), and the arrays
// are declared distinct, so each loop vectorises.
template <class T, bool Decay, bool Momentum, bool Nesterov>
void sgd_loop(T* __restrict value, const float* __restrict grad, float* __restrict buf,
              std::size_t n, const SgdScalars& s) {
  for (std::size_t i = 0; i < n; ++i) {
    float p = widen(value[i]);
    float g = grad[i];
    if constexpr (Decay) g = g + s.weight_decay * p;
    if constexpr (Momentum) {
      // On the first step the buffer takes the gradient unchanged, with no dampening applied.
      float b = s.first ? g : buf[i] * s.momentum + s.one_minus_dampening * g;
      buf[i] = b;
      // Nesterov adds the freshly written buffer to the gradient; otherwise the step follows the
      // buffer alone.
      g = Nesterov ? g + s.momentum * b : b;
    }
    value[i] = narrow<T>(p + s.neg_lr * g);
  }
}

template <class T>
void sgd_update(T* value, const float* grad, float* buf, std::size_t n, const SgdScalars& s) {
  bool decay = s.weight_decay != 0.0f;
  // A momentum of 0 selects loops that never touch buf, so buf is neither read nor written.
  if (s.momentum == 0.0f) {
    decay ? sgd_loop<T, true, false, false>(value, grad, buf, n, s)
          : sgd_loop<T, false, false, false>(value, grad, buf, n, s);
  } else if (s.nesterov) {
    decay ? sgd_loop<T, true, true, true>(value, grad, buf, n, s)
          : sgd_loop<T, false, true, true>(value, grad, buf, n, s);
  } else {
    decay ? sgd_loop<T, true, true, false>(value, grad, buf, n, s)
          : sgd_loop<T, false, true, false>(value, grad, buf, n, s);
  }
}

template <class T, bool Decoupled, bool Decay, bool SmallWeight>
void adam_loop(T* __restrict value, const float* __restrict grad, float* __restrict exp_avg,
               float* __restrict exp_avg_sq, std::size_t n, const AdamScalars& s) {
  const float w = s.one_minus_beta1;
  for (std::size_t i = 0; i < n; ++i) {
    float p = widen(value[i]);
    float g = grad[i];
    // The shrink acts on p before the gradient term.
    if constexpr (Decoupled) p = p * s.decay_factor;
    if constexpr (Decay) g = g + s.weight_decay * p;
    float m = exp_avg[i];
    // lerp(m, g, w) as PyTorch writes it, exact at both ends.
    if constexpr (SmallWeight)
      m = m + w * (g - m);
    else
      m = g - (g - m) * (1.0f - w);
    float v = exp_avg_sq[i] * s.beta2 + s.one_minus_beta2 * g * g;
    exp_avg[i] = m;
    exp_avg_sq[i] = v;
    // The root of v is divided by the root of the second bias correction before eps is added.
    float denom = std::sqrt(v) / s.bias2_sqrt + s.eps;
    value[i] = narrow<T>(p + s.neg_step_size * m / denom);
  }
}

template <class T>
void adam_update(T* value, const float* grad, float* exp_avg, float* exp_avg_sq, std::size_t n,
                 const AdamScalars& s) {
  // Below a weight of 0.5, the lerp steps from m, which is exact at w = 0; otherwise it steps back
  // from g, which is exact at w = 1.
  bool small = std::fabs(s.one_minus_beta1) < 0.5f;
  // A decay_factor of exactly 1 counts as no decoupled decay, including when lr * weight_decay is
  // 0.
  bool decoupled = s.decay_factor != 1.0f;
  bool decay = s.weight_decay != 0.0f;
  // The decoupled and decay choices arrive as template arguments and the lerp form is chosen
  // inside, giving eight loop instantiations.
  auto run = [&]<bool D, bool W>() {
    small ? adam_loop<T, D, W, true>(value, grad, exp_avg, exp_avg_sq, n, s)
          : adam_loop<T, D, W, false>(value, grad, exp_avg, exp_avg_sq, n, s);
  };
  if (decoupled)
    decay ? run.template operator()<true, true>() : run.template operator()<true, false>();
  else
    decay ? run.template operator()<false, true>() : run.template operator()<false, false>();
}

template void sgd_update<float>(float*, const float*, float*, std::size_t, const SgdScalars&);
template void sgd_update<f16>(f16*, const float*, float*, std::size_t, const SgdScalars&);
template void sgd_update<bf16>(bf16*, const float*, float*, std::size_t, const SgdScalars&);
template void adam_update<float>(float*, const float*, float*, float*, std::size_t,
                                 const AdamScalars&);
template void adam_update<f16>(f16*, const float*, float*, float*, std::size_t, const AdamScalars&);
template void adam_update<bf16>(bf16*, const float*, float*, float*, std::size_t,
                                const AdamScalars&);

double sum_squares(const float* x, std::size_t n) {
  double s = 0.0;
  // Each square is formed in binary64, so the square of a large binary32 element cannot overflow.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

void scale(float* x, std::size_t n, float c) {
  for (std::size_t i = 0; i < n; ++i) x[i] *= c;
}

}  // namespace norva::engine::cpu::optim
