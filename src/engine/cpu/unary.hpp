// The one-operand element-wise functions of the float types, one row each.
//
// A function is its row here (its name, and the value its derivative is written in), its kernel
// (a row of the inner-loop table, loops/loops_impl.inc, computed by loops/math_impl.inc), its
// derivative (a row of numeric/backward/unary.hpp) and its Python name (a row of the binding's
// method table). Everything between those rows is shared: one storage operation
// (CpuStorage::unary), one backward node, one tensor-core operation.
#pragma once

#include <cstdint>

namespace norva::engine::cpu {

enum class UnaryFn : std::uint8_t {
  Neg = 0,
  Abs,
  Exp,
  Log,
  Sqrt,
  Tanh,
  Sigmoid,
  Pow,
  Relu,
  Erf,
  Gelu,
  GeluTanh,
  Silu,
  Softplus,
  LeakyRelu,
  kCount
};

// The numbers a function takes beside its operand: `p` is the exponent of Pow, the beta of
// Softplus and the negative slope of LeakyRelu, `q` the threshold of Softplus; the other functions
// ignore both. A single float converts to {p, 0}.
struct UnaryParams {
  float p = 0.0f;
  float q = 0.0f;
  constexpr UnaryParams(float p0 = 0.0f, float q0 = 0.0f) : p(p0), q(q0) {}  // NOLINT: implicit
};

// What the backward pass keeps for the derivative: nothing beyond the output gradient, the
// operand x, or the result y.
enum class Saved : std::uint8_t { Nothing, Operand, Result };

struct UnaryInfo {
  UnaryFn fn;
  const char* name;  // as in "Tensor Dtype not supported for this operation: <name>"
  Saved saved;
};

// clang-format off
constexpr UnaryInfo kUnaryFns[] = {
    {UnaryFn::Neg,     "neg",     Saved::Nothing},
    {UnaryFn::Abs,     "abs",     Saved::Operand},
    {UnaryFn::Exp,     "exp",     Saved::Result},
    {UnaryFn::Log,     "log",     Saved::Operand},
    {UnaryFn::Sqrt,    "sqrt",    Saved::Result},
    {UnaryFn::Tanh,    "tanh",    Saved::Result},
    {UnaryFn::Sigmoid, "sigmoid", Saved::Result},
    {UnaryFn::Pow,     "pow",     Saved::Operand},
    {UnaryFn::Relu,    "relu",    Saved::Operand},
    {UnaryFn::Erf,     "erf",     Saved::Operand},
    {UnaryFn::Gelu,    "gelu",    Saved::Operand},
    {UnaryFn::GeluTanh, "gelu_tanh", Saved::Operand},
    {UnaryFn::Silu,    "silu",    Saved::Operand},
    {UnaryFn::Softplus, "softplus", Saved::Operand},
    {UnaryFn::LeakyRelu, "leaky_relu", Saved::Operand},
};
// clang-format on

constexpr int kUnaryCount = static_cast<int>(UnaryFn::kCount);

constexpr bool rows_in_order() {
  if (sizeof(kUnaryFns) / sizeof(kUnaryFns[0]) != kUnaryCount) return false;
  for (int i = 0; i < kUnaryCount; ++i)
    if (static_cast<int>(kUnaryFns[i].fn) != i) return false;
  return true;
}
static_assert(rows_in_order(), "one row per UnaryFn, in the enumeration's order");

constexpr const UnaryInfo& unary_info(UnaryFn fn) {
  return kUnaryFns[static_cast<int>(fn)];
}

}  // namespace norva::engine::cpu
