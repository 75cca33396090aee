// CpuStorage: one n-dimensional array of one element type, and every data operation of the
// engine. The variant index is the element type's code (F16, BF16, F32, Bool).
//
// The array is owned and dense, except inside a view Storage (tensor/storage.hpp), where it
// borrows the elements of the storage it views with any strides. Every operation reads its
// operands through their strides and accepts both; every result it makes is owned and dense.
//
// Operations never change an operand: each returns a new CpuStorage or an Error naming the Python
// exception kind. Their definitions are grouped by role: api.cpp (construction from NumPy),
// shape.cpp, numeric.cpp, boolean.cpp, backward.cpp, unary.cpp, index.cpp, reduce.cpp,
// softmax.cpp and cast.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/cpu/array.hpp"
#include "engine/cpu/elements.hpp"
#include "engine/cpu/index.hpp"
#include "engine/cpu/random.hpp"
#include "engine/cpu/shape_views.hpp"
#include "engine/cpu/loops/reduce_loops.hpp"
#include "engine/cpu/unary.hpp"
#include "util/error.hpp"

typedef struct _object PyObject;

namespace norva::tensor {
class Storage;
}

namespace norva::engine::cpu::storage {

enum class DType : std::uint8_t { F16 = 0, BF16 = 1, F32 = 2, Bool = 3 };

// "F16", "BF16", "F32", "Bool": the names used in messages.
std::string_view dtype_name(DType d);
// "f16", "bf16", "f32", "bool": the names the dtype property reports.
std::string_view dtype_lower_name(DType d);

template <class T>
struct DTypeOf;
template <>
struct DTypeOf<f16> {
  static constexpr DType value = DType::F16;
};
template <>
struct DTypeOf<bf16> {
  static constexpr DType value = DType::BF16;
};
template <>
struct DTypeOf<float> {
  static constexpr DType value = DType::F32;
};
template <>
struct DTypeOf<Bool8> {
  static constexpr DType value = DType::Bool;
};

class CpuStorage;
using StoragePair = std::pair<CpuStorage, CpuStorage>;
struct LayerNormGrads;
struct ConvGrads;

// The settings of a pooling over `spatial` (1 or 2) trailing axes, one entry per spatial axis.
struct PoolParams {
  std::size_t spatial = 2;
  std::size_t kernel[2] = {1, 1}, stride[2] = {1, 1}, pad[2] = {0, 0};
};

// The settings of a convolution over `spatial` (1 or 2) trailing axes, one entry per spatial
// axis. With `same`, the paddings are resolved from the kernel as PyTorch does (the total
// dilation * (kernel - 1), the odd one at the end) and pad_lo/pad_hi are ignored.
struct ConvParams {
  std::size_t spatial = 2;
  std::size_t stride[2] = {1, 1}, dilation[2] = {1, 1}, pad_lo[2] = {0, 0}, pad_hi[2] = {0, 0};
  bool same = false;
  std::size_t groups = 1;
};

// The axes of a reduction as the caller gave them (a negative axis counts from the end);
// nullopt reduces every axis.
using AxisList = SmallVec<std::ptrdiff_t, 6>;
using Axes = std::optional<AxisList>;

// Class indices for cross_entropy: one index per row of the logits, in row-major order of `shape`
// (the logits' shape without its last axis).
struct ClassIndices {
  Shape shape;
  std::vector<std::int64_t> values;
};

// Positions found by argmax and argmin: a row-major array of int64 with `shape`.
struct IndexArray {
  Shape shape;
  std::vector<std::int64_t> values;
};

// One operand of a two-operand gradient.
enum class GradSide : std::uint8_t { Lhs, Rhs };

class CpuStorage {
 public:
  using Variant = std::variant<NdArray<f16>, NdArray<bf16>, NdArray<float>, NdArray<Bool8>>;

  template <class T>
  CpuStorage(NdArray<T> a) : v_(std::move(a)) {}

  DType dtype() const { return static_cast<DType>(v_.index()); }
  const Variant& variant() const { return v_; }
  const Shape& shape() const {
    return std::visit([](const auto& a) -> const Shape& { return a.shape(); }, v_);
  }
  const Strides& strides() const {
    return std::visit([](const auto& a) -> const Strides& { return a.strides(); }, v_);
  }
  std::size_t ndim() const { return shape().size(); }
  std::size_t numel() const {
    return std::visit([](const auto& a) { return a.numel(); }, v_);
  }
  const void* raw_data() const {
    return std::visit([](const auto& a) -> const void* { return a.data(); }, v_);
  }
  template <class T>
  const NdArray<T>* get_if() const {
    return std::get_if<NdArray<T>>(&v_);
  }
  // For the sole owner of a storage that no tensor shares (a parameter's gradient sink, an
  // optimizer's update of a value nothing else holds).
  template <class T>
  NdArray<T>* get_if() {
    return std::get_if<NdArray<T>>(&v_);
  }
  // Whether the array owns its elements (false only inside a view Storage).
  bool owns_data() const {
    return std::visit([](const auto& a) { return a.owns_data(); }, v_);
  }
  // An owned deep copy (same element type and values; a dense array keeps its layout, a view gets
  // dense strides in its axis order).
  CpuStorage clone() const {
    return std::visit([](const auto& a) { return CpuStorage(a.clone()); }, v_);
  }

  // api.cpp: construction from a NumPy array (the caller holds the interpreter lock).
  static Result<CpuStorage> from_numpy(PyObject* array, std::string_view dtype);
  // api.cpp: a row-major copy of elements in foreign memory: `first` is the element at index 0
  // of every axis, `strides` (signed, in elements) step through the rest. The caller guarantees
  // that every element so addressed is readable. Bool bytes are normalised to 0 and 1.
  static Result<CpuStorage> from_strided(DType dtype, const void* first,
                                         std::span<const std::size_t> shape,
                                         std::span<const std::ptrdiff_t> strides);
  // api.cpp: the value of the only element, widened exactly to a double (Bool: 0 or 1); nullopt
  // when the storage holds no element or more than one.
  std::optional<double> only_value() const;
  // A float16 or bfloat16 storage made straight from a float32 or float64 NumPy array (of NumPy's
  // own array type, native byte order, aligned, any layout): row-major, its elements converted
  // in logical order as numpy.array(array, dtype=...) converts them (the loop table's
  // narrow_numpy conversions). nullopt for any other array or target.
  static std::optional<CpuStorage> from_numpy_converted(PyObject* array, DType target);

  // shape.cpp
  CpuStorage zeros_like() const;
  CpuStorage ones_like() const;
  // A row-major copy of the elements with a new shape of the same element count (otherwise the
  // reshape ValueError).
  Result<CpuStorage> reshape(std::span<const std::size_t> shape) const;
  // The strides through which a view walks these elements in row-major order with `shape`, or
  // nullopt when the layout cannot be viewed so and a reshape must copy (shape_views.hpp); a
  // different element count is reshape's ValueError.
  Result<std::optional<Strides>> reshape_strides(std::span<const std::size_t> shape) const;
  // An owned copy whose axis i is this storage's axis order[i] (a permutation of the axes).
  CpuStorage permute(std::span<const std::size_t> order) const;
  // The gradient of a split: zeros of `shape` and `dtype` with each piece's gradient (a null one
  // counts as zeros) at its positions along `axis`. The pieces do not overlap.
  static Result<CpuStorage> place_pieces(DType dtype, std::span<const std::size_t> shape,
                                         std::size_t axis, std::span<const SplitPiece> pieces,
                                         std::span<const CpuStorage* const> grads);

  // join.cpp: the parts joined into one row-major result along an existing axis (concatenate:
  // the shapes agree except along `axis`) or along a new axis (stack: one shape). The parts have
  // one element type; each part's elements are copied once, in runs as long as its layout allows.
  // Errors name the offending part by its position in the list.
  static Result<CpuStorage> concatenate(std::span<const CpuStorage* const> parts,
                                        std::ptrdiff_t axis);
  static Result<CpuStorage> stack(std::span<const CpuStorage* const> parts, std::ptrdiff_t axis);
  // join.cpp: a row-major copy of the positions [start, start + len) along `axis` (an axis in
  // range; the positions within its extent); with drop_axis (len 1) the axis is left out. The
  // gradient of one part of a join.
  Result<CpuStorage> slice_along(std::size_t axis, std::size_t start, std::size_t len,
                                 bool drop_axis) const;

  // factory.cpp: new row-major storages. full: every element `value` (rounded once to the element
  // type; for Bool, non-zero is true). arange: start + i * step for i < count (binary32 follows
  // NumPy's float32 arange: the first two elements rounded, the rest start + i * (second - first)
  // in binary32; 16-bit types round NumPy's float64 arange, made by that rule in binary64, once).
  // eye: n x m with ones on diagonal k. Bool arange is refused.
  static CpuStorage full(DType dtype, Shape shape, float value);
  static Result<CpuStorage> arange(DType dtype, double start, double step, std::size_t count);
  static CpuStorage eye(DType dtype, std::size_t n, std::size_t m, std::ptrdiff_t k);
  // factory.cpp: the elements on and above (upper) or on and below diagonal k of the last two
  // axes, zeros elsewhere; a one-axis operand of extent n is taken as n equal rows (NumPy's
  // triu/tril), giving an n x n result. Every element type.
  Result<CpuStorage> triangle(std::ptrdiff_t k, bool upper) const;

  // layer_norm.cpp: layer normalisation over the trailing `count` elements of every row (the
  // caller has checked that they are the trailing axes of the normalised shape): (x - mean) /
  // sqrt(var + eps) * weight + bias with the biased variance, computed in binary32 per row (two
  // passes over the row) and rounded once. weight and bias (either may be null) have the
  // normalised shape. `stats`, when given, receives each row's mean and reciprocal deviation.
  Result<CpuStorage> layer_norm(std::span<const std::size_t> normalized, const CpuStorage* weight,
                                const CpuStorage* bias, float eps, std::vector<float>* stats) const;
  // layer_norm.cpp: called on the operand: the gradients of x, weight and bias (those asked for)
  // from the output gradient and the forward step's row statistics, in one pass over the rows.
  Result<LayerNormGrads> backward_layer_norm(const CpuStorage& grad,
                                             std::span<const std::size_t> normalized,
                                             const CpuStorage* weight, std::span<const float> stats,
                                             bool need_x, bool need_weight, bool need_bias) const;

  // conv.cpp: called on the input (N, C, *spatial, or C, *spatial without a batch): the
  // convolution with weight (O, C / groups, *kernel) plus bias (O) when given, through one patch
  // buffer and one matrix product per batch element and group, in binary32, rounded once.
  Result<CpuStorage> conv(const CpuStorage& weight, const CpuStorage* bias,
                          const ConvParams& p) const;
  // conv.cpp: called on the input: the gradients of the input, weight and bias asked for.
  Result<ConvGrads> backward_conv(const CpuStorage& grad, const CpuStorage& weight,
                                  const ConvParams& p, bool need_x, bool need_weight,
                                  bool need_bias) const;

  // pool.cpp: max pooling of (N, C, *spatial) or (C, *spatial) over windows of the spatial axes
  // (padding counts as -inf): each window's maximum (a NaN wins). `argmax`, when given, receives
  // for every output element the in-plane flat index of its window's first maximum.
  Result<CpuStorage> max_pool(const PoolParams& p, std::vector<std::uint32_t>* argmax) const;
  // pool.cpp: called on the output gradient: the input's gradient (shape `input_shape`), each
  // output gradient added at its window's recorded maximum.
  Result<CpuStorage> max_pool_backward(std::span<const std::size_t> input_shape,
                                       std::size_t spatial,
                                       std::span<const std::uint32_t> argmax) const;

  // pool.cpp: average pooling, PyTorch's count_include_pad: each window's sum over the kernel's
  // k elements (padding counting as zeros) divided by k, in binary32, rounded once.
  Result<CpuStorage> avg_pool(const PoolParams& p) const;
  // pool.cpp: called on the output gradient: the input's gradient (shape `input_shape`), each
  // output gradient divided by k and added over its window.
  Result<CpuStorage> avg_pool_backward(std::span<const std::size_t> input_shape,
                                       const PoolParams& p) const;

  // numeric.cpp: element-wise arithmetic and comparisons with broadcasting.
  Result<CpuStorage> add(const CpuStorage& rhs) const;
  Result<CpuStorage> sub(const CpuStorage& rhs) const;
  Result<CpuStorage> mul(const CpuStorage& rhs) const;
  Result<CpuStorage> div(const CpuStorage& rhs) const;
  Result<CpuStorage> eq(const CpuStorage& rhs) const;
  Result<CpuStorage> ne(const CpuStorage& rhs) const;
  Result<CpuStorage> ge(const CpuStorage& rhs) const;
  Result<CpuStorage> gt(const CpuStorage& rhs) const;
  Result<CpuStorage> le(const CpuStorage& rhs) const;
  Result<CpuStorage> lt(const CpuStorage& rhs) const;
  // numeric.cpp: operations with a number (rounded once to the element type).
  Result<CpuStorage> scalar_add(float s) const;
  Result<CpuStorage> scalar_sub(float s) const;
  Result<CpuStorage> scalar_mul(float s) const;
  // Division by a number: multiplication by the binary32 reciprocal 1 / s, which (unlike a
  // scalar_mul factor) is not rounded to the element type; the product is rounded once. A Bool
  // storage fails with scalar_mul's error.
  Result<CpuStorage> scalar_div(float s) const;
  Result<CpuStorage> scalar_eq(float s) const;
  Result<CpuStorage> scalar_ne(float s) const;
  Result<CpuStorage> scalar_ge(float s) const;
  Result<CpuStorage> scalar_gt(float s) const;
  Result<CpuStorage> scalar_le(float s) const;
  Result<CpuStorage> scalar_lt(float s) const;
  // numeric.cpp: batched matrix product.
  Result<CpuStorage> matmul(const CpuStorage& rhs) const;

  // select.cpp: called on a Bool condition: its elements choose between a's (true) and b's
  // (false), all three broadcast; a and b have one element type (any). The result is row-major.
  Result<CpuStorage> where(const CpuStorage& a, const CpuStorage& b) const;
  // select.cpp: called on the condition: where(condition, grad, 0) (first) or where(condition, 0,
  // grad), the gradients of where's two operands at the gradient's shape.
  Result<CpuStorage> where_grad(const CpuStorage& grad, bool first) const;
  // select.cpp: NumPy's maximum / minimum of two float storages (broadcast) or with a number
  // (rounded once to the element type; number_first: the number is the first operand).
  Result<CpuStorage> pairwise_extremum(const CpuStorage& rhs, loops::Extremum which) const;
  Result<CpuStorage> scalar_extremum(float s, loops::Extremum which, bool number_first) const;
  // select.cpp: their gradients, called on the (tensor) left operand: shared between the operands
  // where they tie (half each), whole to the one that is the result elsewhere; the pair is at the
  // common shape.
  Result<StoragePair> backward_extremum(const CpuStorage& grad, const CpuStorage& rhs,
                                        loops::Extremum which) const;
  Result<CpuStorage> backward_scalar_extremum(const CpuStorage& grad, float s,
                                              loops::Extremum which) const;
  // select.cpp: NumPy's clip with numbers (rounded once to the element type; nullopt: no
  // bound), and its gradient (the gradient where lo <= x <= hi, 0 elsewhere; -inf and inf for no
  // bound), called on the operand.
  Result<CpuStorage> clip(std::optional<float> lo, std::optional<float> hi) const;
  Result<CpuStorage> backward_clip(const CpuStorage& grad, float lo, float hi) const;
  // select.cpp: a zero-dimensional storage holding s rounded once to `dtype` (a float type; Bool
  // fails as a number with a Bool tensor does, naming `op`).
  static Result<CpuStorage> number(DType dtype, float s, const char* op);

  // boolean.cpp
  Result<CpuStorage> logical_and(const CpuStorage& rhs) const;
  Result<CpuStorage> logical_or(const CpuStorage& rhs) const;
  Result<CpuStorage> logical_xor(const CpuStorage& rhs) const;
  Result<CpuStorage> logical_not() const;

  // unary.cpp: a one-operand function of engine/cpu/unary.hpp (param: its numbers, as UnaryParams
  // says), same shape and layout as this storage; Bool storages fail with TypeError naming the
  // function.
  Result<CpuStorage> unary(UnaryFn fn, UnaryParams param = {}) const;
  // Its gradient from the output gradient, called on the value the function's derivative is
  // written in (its Saved row: the operand, the result, or the gradient itself for Nothing).
  Result<CpuStorage> backward_unary(UnaryFn fn, UnaryParams param, const CpuStorage& grad) const;

  // index.cpp: the selection by an integer array of a resolved index (a new array; a basic index
  // alone is a view, made by tensor::Storage::view).
  Result<CpuStorage> gather(const IndexPlan& plan) const;

  // reduce.cpp: reductions over `axes` (sum, mean, max, min of float types; any, all of Bool);
  // with keepdims the reduced axes stay with extent 1.
  Result<CpuStorage> sum(const Axes& axes, bool keepdims) const;
  Result<CpuStorage> mean(const Axes& axes, bool keepdims) const;
  Result<CpuStorage> max(const Axes& axes, bool keepdims) const;
  Result<CpuStorage> min(const Axes& axes, bool keepdims) const;
  Result<CpuStorage> any(const Axes& axes, bool keepdims) const;
  Result<CpuStorage> all(const Axes& axes, bool keepdims) const;
  // reduce.cpp: the position of the maximum or minimum along `axis` (nullopt: of the flattened
  // elements), as numpy.argmax / numpy.argmin give it, for every element type; with keepdims the
  // reduced axes stay with extent 1. A reduced axis of extent 0 is a ValueError.
  Result<IndexArray> argmax(std::optional<std::ptrdiff_t> axis, bool keepdims) const;
  Result<IndexArray> argmin(std::optional<std::ptrdiff_t> axis, bool keepdims) const;
  // reduce.cpp: NumPy's variance (squared deviations from the mean divided by max(n - ddof, 0)),
  // its square root, and log(sum(exp(x))), over `axes` of a float storage.
  Result<CpuStorage> var(const Axes& axes, bool keepdims, double ddof) const;
  Result<CpuStorage> stddev(const Axes& axes, bool keepdims, double ddof) const;
  Result<CpuStorage> logsumexp(const Axes& axes, bool keepdims) const;
  // reduce.cpp: their gradients, called on the operand: 2 (x - mean) / divisor, (x - mean) /
  // (divisor * result) and exp(x - result), each times the result's gradient.
  Result<CpuStorage> backward_var(const CpuStorage& grad, const Axes& axes, bool keepdims,
                                  double ddof) const;
  Result<CpuStorage> backward_stddev(const CpuStorage& grad, const CpuStorage& result,
                                     const Axes& axes, bool keepdims, double ddof) const;
  Result<CpuStorage> backward_logsumexp(const CpuStorage& grad, const Axes& axes,
                                        bool keepdims) const;
  // reduce.cpp: gradients of sum and mean, called on the gradient of the result: it is spread
  // back over the reduced axes of an operand of `shape` (divided by the count for a mean).
  Result<CpuStorage> backward_sum(std::span<const std::size_t> shape, const Axes& axes,
                                  bool keepdims) const;
  Result<CpuStorage> backward_mean(std::span<const std::size_t> shape, const Axes& axes,
                                   bool keepdims) const;
  // reduce.cpp: gradients of max and min, called on the operand: the result's gradient is shared
  // equally among the elements that equal the extremum (NaN elements tie with a NaN result).
  Result<CpuStorage> backward_max(const CpuStorage& grad, const Axes& axes, bool keepdims) const;
  Result<CpuStorage> backward_min(const CpuStorage& grad, const Axes& axes, bool keepdims) const;

  // softmax.cpp: softmax and log_softmax along one axis, and their gradients (called on the
  // operand).
  Result<CpuStorage> softmax(std::ptrdiff_t axis) const;
  Result<CpuStorage> log_softmax(std::ptrdiff_t axis) const;
  Result<CpuStorage> backward_softmax(const CpuStorage& grad, std::ptrdiff_t axis) const;
  Result<CpuStorage> backward_log_softmax(const CpuStorage& grad, std::ptrdiff_t axis) const;
  // softmax.cpp: the losses, 0-d means, called on the logits or the prediction; their gradients
  // (for cross-entropy with class probabilities and for the squared error: both operands', at
  // the operands' common shape).
  Result<CpuStorage> cross_entropy(const ClassIndices& target) const;
  Result<CpuStorage> cross_entropy(const CpuStorage& probs) const;
  Result<CpuStorage> backward_cross_entropy(const CpuStorage& grad,
                                            const ClassIndices& target) const;
  Result<StoragePair> backward_cross_entropy(const CpuStorage& grad, const CpuStorage& probs) const;
  Result<CpuStorage> mse_loss(const CpuStorage& target) const;
  Result<StoragePair> backward_mse_loss(const CpuStorage& grad, const CpuStorage& target) const;

  // cast.cpp: the elements converted to element type `to`, with this storage's shape and
  // strides (a copy when `to` is its own type). Rounds once between float types; non-zero is
  // true; false and true become 0 and 1.
  CpuStorage astype(DType to) const;

  // backward.cpp: gradient kernels, called on the left operand.
  Result<StoragePair> backward_mul(const CpuStorage& grad, const CpuStorage& rhs) const;
  Result<StoragePair> backward_div(const CpuStorage& grad, const CpuStorage& rhs) const;
  // Only the left gradient of a division (grad / rhs), laid out as backward_div lays it out.
  Result<CpuStorage> backward_div_lhs(const CpuStorage& grad, const CpuStorage& rhs) const;
  Result<StoragePair> backward_matmul(const CpuStorage& grad, const CpuStorage& rhs) const;
  // Only one of the two matrix-product gradients (grad · rhsᵀ or lhsᵀ · grad).
  Result<CpuStorage> backward_matmul_side(const CpuStorage& grad, const CpuStorage& rhs,
                                          GradSide side) const;
  // Called on the gradient of an index's result: zeros of the operand's shape with the gradient
  // in the selected positions, summed where an integer array repeats one (16-bit gradients
  // accumulate in binary32 and round once).
  Result<CpuStorage> index_backward(const IndexPlan& plan,
                                    std::span<const std::size_t> input_shape) const;
  // Sums a gradient over broadcast axes down to `shape` (leading axes dropped, extent-1 axes
  // kept); 16-bit sums accumulate in binary32 and round once.
  Result<CpuStorage> sum_to_shape(std::span<const std::size_t> shape) const;

  // random.cpp: a row-major storage of `shape` holding the elements of the generator's draw `d`:
  // normal numbers (z std + mean) or uniform ones (u (high - low) + low, u in [0, 1)), computed in
  // binary32 and rounded once to a 16-bit type. A Bool type fails with TypeError.
  static Result<CpuStorage> random_normal(std::span<const std::size_t> shape, DType dtype,
                                          random::Draw d, float mean, float stddev);
  static Result<CpuStorage> random_uniform(std::span<const std::size_t> shape, DType dtype,
                                           random::Draw d, float low, float high);
  // random.cpp: a row-major Bool keep mask of `shape` from the draw `d`: each element true with
  // probability threshold / 2^32.
  static CpuStorage random_mask(std::span<const std::size_t> shape, random::Draw d,
                                std::uint32_t threshold);
  // random.cpp: this storage's elements times (mask ? scale : 0), in a row-major result (16-bit:
  // rounded once); `mask` is a row-major Bool storage of this shape. The dropout of a float
  // storage, and with the output gradient as this storage its gradient.
  Result<CpuStorage> masked_scale(const CpuStorage& mask, float scale) const;

 private:
  // Only a view Storage holds a borrowing CpuStorage (see tensor/storage.hpp): a view of this
  // array's elements, starting `offset` elements from its element at index 0 of every axis.
  friend class tensor::Storage;
  CpuStorage borrow(std::ptrdiff_t offset, Shape shape, Strides strides) const {
    return std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          return CpuStorage(A::borrow(a.data() + offset, std::move(shape), std::move(strides)));
        },
        v_);
  }

  Variant v_;
};

// The gradients of layer_norm that were asked for.
struct LayerNormGrads {
  std::optional<CpuStorage> x, weight, bias;
};

// The gradients of a convolution that were asked for.
struct ConvGrads {
  std::optional<CpuStorage> x, weight, bias;
};

// Calls f(NdArray<T>&) for the storage's element type.
template <class F>
decltype(auto) visit(const CpuStorage& s, F&& f) {
  return std::visit(std::forward<F>(f), s.variant());
}

}  // namespace norva::engine::cpu::storage
