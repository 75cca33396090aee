// The one-operand element-wise functions of the float types, one row each.
//
// Adding a function touches these places, and nothing else: everything between them is shared
// (one storage operation, CpuStorage::unary; one backward node, autograd UnaryNode; one
// tensor-core operation, Tensor::apply).
//   1. here: its UnaryFn value and its row in kUnaryFns (its name, and what its derivative is
//      written in); a number it takes goes in UnaryParams (p, q);
//   2. engine/cpu/loops/math_impl.inc: its binary32 element function (branch-free, same bits at
//      every level, within 1 ulp);
//   3. engine/cpu/loops/loops_impl.inc: its `struct ...Fn` and its row in kTable's unary list (in
//      UnaryFn order; a row too few or too many does not compile);
//   4. engine/cpu/numeric/backward/unary.hpp: its case in derivative() (a missing case stops the
//      build: -Werror=switch);
//   5. testing/math.cpp: its binary64 reference in reference() (the same);
//   6. its Python name: a method row in tensor/api/tensor_type.cpp (kMethods, `tensor_unary<>`),
//      or a row of nn/functional/unary.cpp (kUnaryDefs; its numbers as keyword arguments);
//   7. README.md: the API table row (Tensor methods or nn.functional) and its line in the table
//      of edges and gradients under "Element-wise functions";
//   8. stubs/norva_core-stubs/__init__.pyi: the method (class Tensor) or the function (class
//      _Functional); for a function, then run scripts/gen-functional-stub.py, which writes the
//      norva package's python/norva/nn/functional.pyi from it;
//   9. bench/cases.py: its row in FUNCTIONS (beside NumPy where it has it, and PyTorch);
//  10. tests/elementwise_registry.py: its entry (call, float64 reference, derivative, PyTorch's
//      spelling, the cases of its numbers). Every per-function test reads the registry (values,
//      16-bit rounding, the 2^32 sweeps, the loop levels, gradients, random graphs, recording), and
//      test_elementwise_registry.py fails for an engine row without an entry;
//  11. the tests that pin the public names: tests/test_construction.py (METHOD_SIGNATURES and
//      test_member_list_is_complete) for a method; tests/test_relu.py (test_submodule_tree) and
//      tests/test_stubs.py (the _Functional members) for a function of nn.functional.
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
