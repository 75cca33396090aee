// Element-wise arithmetic, comparisons and operations with a number.
#include "engine/cpu/numeric/ops/binary.hpp"
#include "engine/cpu/numeric/ops/scalar.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace ops = numeric::ops;
using loops::Arith;
using loops::Cmp;

namespace {

// No dtype test is made here, unlike compare: how two element types combine is left to
// dispatch_arith, which passes both arrays to ops::arith with the chosen op.
Result<CpuStorage> arith(const CpuStorage& a, const CpuStorage& b, Arith op) {
  return dispatch_arith(a, b,
                        [op](const auto& x, const auto& y) { return wrap(ops::arith(x, y, op)); });
}

// The symbol only appears in error messages; a value outside the six cases prints "?".
const char* cmp_symbol(Cmp op) {
  switch (op) {
    case Cmp::Eq:
      return "==";
    case Cmp::Ne:
      return "!=";
    case Cmp::Lt:
      return "<";
    case Cmp::Le:
      return "<=";
    case Cmp::Gt:
      return ">";
    case Cmp::Ge:
      return ">=";
    default:
      return "?";
  }
}

Result<CpuStorage> compare(const CpuStorage& a, const CpuStorage& b, Cmp op) {
  // Both operands must have one dtype before dispatch_same runs, and a mismatch is a runtime error
  // naming the operator.
  if (a.dtype() != b.dtype())
    return runtime_error(std::string("Tensor device or dtype mismatch for element-wise ") +
                         cmp_symbol(op) + " operation.");
  return dispatch_same(a, b,
                       [op](const auto& x, const auto& y) { return wrap(ops::compare(x, y, op)); });
}

// `what` only names the operation in the Bool error ("add", "sub" or "product"). After that test,
// only floating element types reach ops::scalar_arith.
Result<CpuStorage> scalar_arith(const CpuStorage& a, float s, Arith op, const char* what) {
  if (a.dtype() == DType::Bool)
    return value_error(std::string("Tensor DType invalid during scalar ") + what +
                       ". Cannot operate between Bool and scalar.");
  return visit(a, [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    if constexpr (is_float_v<T>)
      return CpuStorage(ops::scalar_arith(x, s, op));
    else
      return internal_error("unreachable: Bool scalar arithmetic");
  });
}

// Every element divided by s: multiplied by the binary32 reciprocal 1 / s itself, the product
// rounded once to the element type.
Result<CpuStorage> scalar_divide(const CpuStorage& a, float s) {
  if (a.dtype() == DType::Bool)
    return value_error(
        "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar.");
  // The reciprocal is formed once in binary32. For s = 4, r = 0.25 exactly and the result equals
  // division; for s = 3, r is 1/3 rounded, so a quotient may differ from x / 3 in its last bit.
  // Under IEEE arithmetic, s = 0 gives r = +inf, so zero elements become NaN and the others become
  // infinite.
  const float r = 1.0f / s;
  return visit(a, [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    if constexpr (is_float_v<T>)
      return CpuStorage(ops::scalar_mul_unrounded(x, r));
    else
      return internal_error("unreachable: Bool scalar division");
  });
}

Result<CpuStorage> scalar_compare(const CpuStorage& a, float s, Cmp op) {
  // For comparisons a Bool operand is a runtime error, while the arithmetic helpers report it as a
  // value error.
  if (a.dtype() == DType::Bool)
    return runtime_error(std::string("Tensor device or dtype mismatch for scalar ") +
                         cmp_symbol(op) + " operation.");
  return visit(a, [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    if constexpr (is_float_v<T>)
      return CpuStorage(ops::scalar_compare(x, s, op));
    else
      return internal_error("unreachable: Bool scalar comparison");
  });
}

}  // namespace

// Each element-wise method only picks the Arith or Cmp code; every check and dispatch happens in
// the helpers above.
Result<CpuStorage> CpuStorage::add(const CpuStorage& rhs) const {
  return arith(*this, rhs, Arith::Add);
}
Result<CpuStorage> CpuStorage::sub(const CpuStorage& rhs) const {
  return arith(*this, rhs, Arith::Sub);
}
Result<CpuStorage> CpuStorage::mul(const CpuStorage& rhs) const {
  return arith(*this, rhs, Arith::Mul);
}
Result<CpuStorage> CpuStorage::div(const CpuStorage& rhs) const {
  return arith(*this, rhs, Arith::Div);
}
Result<CpuStorage> CpuStorage::eq(const CpuStorage& rhs) const {
  return compare(*this, rhs, Cmp::Eq);
}
Result<CpuStorage> CpuStorage::ne(const CpuStorage& rhs) const {
  return compare(*this, rhs, Cmp::Ne);
}
Result<CpuStorage> CpuStorage::ge(const CpuStorage& rhs) const {
  return compare(*this, rhs, Cmp::Ge);
}
Result<CpuStorage> CpuStorage::gt(const CpuStorage& rhs) const {
  return compare(*this, rhs, Cmp::Gt);
}
Result<CpuStorage> CpuStorage::le(const CpuStorage& rhs) const {
  return compare(*this, rhs, Cmp::Le);
}
Result<CpuStorage> CpuStorage::lt(const CpuStorage& rhs) const {
  return compare(*this, rhs, Cmp::Lt);
}

// scalar_div alone goes to scalar_divide; the other arithmetic methods pass the word that a Bool
// error message will show.
Result<CpuStorage> CpuStorage::scalar_add(float s) const {
  return scalar_arith(*this, s, Arith::Add, "add");
}
Result<CpuStorage> CpuStorage::scalar_sub(float s) const {
  return scalar_arith(*this, s, Arith::Sub, "sub");
}
Result<CpuStorage> CpuStorage::scalar_mul(float s) const {
  return scalar_arith(*this, s, Arith::Mul, "product");
}
Result<CpuStorage> CpuStorage::scalar_div(float s) const {
  return scalar_divide(*this, s);
}
Result<CpuStorage> CpuStorage::scalar_eq(float s) const {
  return scalar_compare(*this, s, Cmp::Eq);
}
Result<CpuStorage> CpuStorage::scalar_ne(float s) const {
  return scalar_compare(*this, s, Cmp::Ne);
}
Result<CpuStorage> CpuStorage::scalar_ge(float s) const {
  return scalar_compare(*this, s, Cmp::Ge);
}
Result<CpuStorage> CpuStorage::scalar_gt(float s) const {
  return scalar_compare(*this, s, Cmp::Gt);
}
Result<CpuStorage> CpuStorage::scalar_le(float s) const {
  return scalar_compare(*this, s, Cmp::Le);
}
Result<CpuStorage> CpuStorage::scalar_lt(float s) const {
  return scalar_compare(*this, s, Cmp::Lt);
}

}  // namespace norva::engine::cpu::storage
