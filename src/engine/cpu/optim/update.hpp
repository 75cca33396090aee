// The fused optimizer updates: one pass over a parameter's value, its binary32 gradient and its
// binary32 state. Each element follows PyTorch's single-tensor update, operation by operation in
// binary32 with the same scalars (factors computed in binary64 as the interpreter computes them,
// then rounded once to binary32); a 16-bit value is widened, updated in binary32 and rounded once.
// The value is updated in place; its four arrays never overlap (so the loops vectorise).
#pragma once

#include <cstddef>

#include "engine/cpu/elements.hpp"

namespace norva::engine::cpu::optim {

struct SgdScalars {
  float neg_lr;        // -lr
  float weight_decay;  // 0: none
  float momentum;      // 0: no buffer
  float one_minus_dampening;
  bool nesterov;
  bool first;  // the buffer is empty: it starts as the gradient
};

struct AdamScalars {
  float decay_factor;  // AdamW: 1 - lr * weight_decay (1: none)
  float weight_decay;  // Adam: the gradient gains weight_decay * value (0: none)
  float one_minus_beta1;
  float beta2;
  float one_minus_beta2;
  float neg_step_size;  // -lr / (1 - beta1^step)
  float bias2_sqrt;     // (1 - beta2^step) ** 0.5
  float eps;
};

// SgdScalars / AdamScalars from the hyperparameters as binary64 numbers.
SgdScalars sgd_scalars(double lr, double momentum, double dampening, double weight_decay,
                       bool nesterov, bool first);
AdamScalars adam_scalars(double lr, double beta1, double beta2, double eps, double weight_decay,
                         bool decoupled, long long step);

template <class T>
void sgd_update(T* value, const float* grad, float* buf, std::size_t n, const SgdScalars& s);
template <class T>
void adam_update(T* value, const float* grad, float* exp_avg, float* exp_avg_sq, std::size_t n,
                 const AdamScalars& s);

// The sum of squares of n binary32 numbers, accumulated in binary64.
double sum_squares(const float* x, std::size_t n);
// x[i] *= c.
void scale(float* x, std::size_t n, float c);

}  // namespace norva::engine::cpu::optim
