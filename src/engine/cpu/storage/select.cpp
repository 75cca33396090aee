// where, maximum, minimum and clip: element-type checks and dispatch.
#include <string>

#include "engine/cpu/numeric/ops/scalar.hpp"
#include "engine/cpu/numeric/ops/select.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

namespace ops = numeric::ops;
using loops::Arith;
using loops::Extremum;

namespace {

// A type error shared by the operations here that reject an element type.
std::unexpected<Error> unsupported(const char* op) {
  return type_error(std::string("Tensor Dtype not supported for this operation: ") + op);
}

const char* extremum_name(Extremum which) {
  return which == Extremum::Max ? "maximum" : "minimum";
}

// Maps the pairwise choice onto the arithmetic loop opcode that implements it.
Arith extremum_op(Extremum which) {
  return which == Extremum::Max ? Arith::Max : Arith::Min;
}

// The number as the first operand of a two-operand loop: loop(s, x) for every element.
template <class T>
NdArray<T> number_first(const NdArray<T>& a, float s, Arith op) {
  // The number is first rounded into T, so it is compared at the storage's precision.
  const T v = ops::round_scalar<T>(s);
  loops::BinaryLoop loop = loops::table().arith[ops::loop_index<T>()][static_cast<int>(op)];
  // The scalar is passed with stride 0, so the loop reads the same v for every element of each
  // contiguous run. This keeps the number as the left operand, whereas scalar_arith keeps it on
  // the right.
  return ops::map_runs<T>(a, [&](T* o, std::ptrdiff_t so, const T* x, std::ptrdiff_t sx,
                                 std::size_t n) { loop(&v, 0, x, sx, o, so, n); });
}

}  // namespace

Result<CpuStorage> CpuStorage::where(const CpuStorage& a, const CpuStorage& b) const {
  // The receiver is the condition and must be Bool. The two branches must share an element type
  // with each other, which may differ from Bool.
  const auto* c = get_if<Bool8>();
  if (!c) return unsupported("where");
  if (a.dtype() != b.dtype()) return arith_mismatch(a.dtype(), b.dtype());
  return dispatch_same(a, b, [&](const auto& x, const auto& y) {
    return wrap(ops::where(c->view(), x.view(), y.view()));
  });
}

// Routes the gradient to one branch. With first, it goes where the condition is true and is 0
// elsewhere; otherwise the reverse. The 0-d zero is broadcast by where.
Result<CpuStorage> CpuStorage::where_grad(const CpuStorage& grad, bool first) const {
  const auto* c = get_if<Bool8>();
  if (!c || grad.dtype() == DType::Bool) return grad_mismatch();
  return visit(grad, [&](const auto& g) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(g)>::value_type;
    NdArray<T> zero = NdArray<T>::filled(Shape{}, T{});
    KResult<NdArray<T>> r = first ? ops::where(c->view(), g.view(), zero.view())
                                  : ops::where(c->view(), zero.view(), g.view());
    // The routed gradient must keep the gradient's shape. A condition that broadcasts to a larger
    // shape is refused here.
    if (r && !(r->shape() == g.shape()))
      return runtime_error("Shape mismatch in where backward: grad " + shape_str(g.shape()) +
                           " vs result " + shape_str(r->shape()));
    return wrap(std::move(r));
  });
}

Result<CpuStorage> CpuStorage::pairwise_extremum(const CpuStorage& rhs, Extremum which) const {
  return dispatch_arith(*this, rhs, [which](const auto& x, const auto& y) {
    return wrap(ops::arith(x, y, extremum_op(which)));
  });
}

// Bool is refused with a value error before dispatch, so only float types reach the visit.
Result<CpuStorage> CpuStorage::scalar_extremum(float s, Extremum which, bool first) const {
  if (dtype() == DType::Bool)
    return value_error(std::string("Tensor DType invalid during scalar ") + extremum_name(which) +
                       ". Cannot operate between Bool and scalar.");
  return visit(*this, [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    if constexpr (is_float_v<T>) {
      // first keeps the number on the left of the loop; otherwise it is the right operand.
      if (first) return CpuStorage(number_first(x, s, extremum_op(which)));
      return CpuStorage(ops::scalar_arith(x, s, extremum_op(which)));
    } else {
      return internal_error("unreachable: Bool scalar extremum");
    }
  });
}

Result<StoragePair> CpuStorage::backward_extremum(const CpuStorage& grad, const CpuStorage& rhs,
                                                  Extremum which) const {
  return dispatch_grad(
      grad, *this, rhs,
      [which]<class T>(const ArrayView<T>& g, const ArrayView<T>& a, const ArrayView<T>& b) {
        return which == Extremum::Max ? ops::extremum_pair_backward<T, true>(g, a, b)
                                      : ops::extremum_pair_backward<T, false>(g, a, b);
      });
}

Result<CpuStorage> CpuStorage::backward_scalar_extremum(const CpuStorage& grad, float s,
                                                        Extremum which) const {
  // The gradient must have this storage's float element type, so get_if<T> below is non-null.
  if (grad.dtype() == DType::Bool || grad.dtype() != dtype()) return grad_mismatch();
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (is_float_v<T>) {
      ArrayView<T> g = grad.get_if<T>()->view();
      // Shapes must match exactly. No broadcasting is done between gradient and input.
      if (!(g.shape == a.shape())) return grad_mismatch();
      if (which == Extremum::Max)
        return CpuStorage(ops::extremum_scalar_backward<T, true>(a, g, s));
      return CpuStorage(ops::extremum_scalar_backward<T, false>(a, g, s));
    } else {
      return grad_mismatch();
    }
  });
}

// Either bound may be absent, and only float storages are clipped.
Result<CpuStorage> CpuStorage::clip(std::optional<float> lo, std::optional<float> hi) const {
  return visit(*this, [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    if constexpr (is_float_v<T>)
      return CpuStorage(ops::clip(x, lo, hi));
    else
      return unsupported("clip");
  });
}

// The bounds arrive as plain floats here, unlike the optional bounds of the forward call.
Result<CpuStorage> CpuStorage::backward_clip(const CpuStorage& grad, float lo, float hi) const {
  if (grad.dtype() == DType::Bool || grad.dtype() != dtype()) return grad_mismatch();
  return visit(*this, [&](const auto& a) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(a)>::value_type;
    if constexpr (is_float_v<T>) {
      ArrayView<T> g = grad.get_if<T>()->view();
      if (!(g.shape == a.shape())) return grad_mismatch();
      return CpuStorage(ops::clip_backward(a, g, lo, hi));
    } else {
      return grad_mismatch();
    }
  });
}

// Builds a 0-d storage holding s converted to the requested float type. Bool, and any value
// outside the switch, fall through to the value error naming `op`.
Result<CpuStorage> CpuStorage::number(DType dtype, float s, const char* op) {
  switch (dtype) {
    case DType::F16:
      return CpuStorage(NdArray<f16>::filled(Shape{}, narrow<f16>(s)));
    case DType::BF16:
      return CpuStorage(NdArray<bf16>::filled(Shape{}, narrow<bf16>(s)));
    case DType::F32:
      return CpuStorage(NdArray<float>::filled(Shape{}, s));
    case DType::Bool:
      break;
  }
  return value_error(std::string("Tensor DType invalid during scalar ") + op +
                     ". Cannot operate between Bool and scalar.");
}

}  // namespace norva::engine::cpu::storage
