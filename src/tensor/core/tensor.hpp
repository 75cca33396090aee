// The core tensor value and every operation on it.
//
// A Tensor is an optional node reference, a shared handle to its immutable storage and the
// requires_grad flag (true exactly when the node reference is present, or for a parameter that
// requires gradients, which carries a gradient sink instead of a node). Operations return new
// tensors; the differentiable ones first record a backward node on the calling thread's tape when
// an operand requires gradients, then compute the result storage.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "autograd/graph.hpp"
#include "autograd/param.hpp"
#include "engine/cpu/index.hpp"
#include "tensor/storage.hpp"
#include "util/error.hpp"

namespace norva::tensor {

using autograd::NodeRef;
using engine::cpu::storage::Axes;
using engine::cpu::storage::ClassIndices;
using engine::cpu::storage::IndexArray;

struct Tensor {
  std::optional<NodeRef> node;
  StorageRef storage;
  bool requires_grad = false;
  // Only a parameter has one (autograd/param.hpp): it then has no node of its own; each
  // recording operation finds or makes the sink's leaf on the calling thread's tape.
  std::shared_ptr<autograd::GradSink> sink = nullptr;

  const CpuStorage& cpu() const { return storage->cpu(); }

  // A leaf built from data: registered on the tape when it requires gradients.
  static Result<Tensor> leaf(CpuStorage data, bool requires_grad);

  // Recorded when an operand requires gradients.
  static Result<Tensor> add(const Tensor& a, const Tensor& b);
  static Result<Tensor> sub(const Tensor& a, const Tensor& b);
  static Result<Tensor> mul(const Tensor& a, const Tensor& b);
  static Result<Tensor> div(const Tensor& a, const Tensor& b);
  static Result<Tensor> matmul(const Tensor& a, const Tensor& b);
  static Result<Tensor> scalar_add(const Tensor& a, float s);
  static Result<Tensor> scalar_sub(const Tensor& a, float s);
  static Result<Tensor> scalar_mul(const Tensor& a, float s);
  static Result<Tensor> scalar_div(const Tensor& a, float s);
  // s / a, element by element: the division of a tensor filled with s by a.
  static Result<Tensor> scalar_rdiv(float s, const Tensor& a);

  // The shape views: the result shares a's elements (O(1), nothing copied) and walks them with
  // its own shape and strides (engine/cpu/shape_views.hpp); each records one node. reshape and
  // flatten copy into a row-major result only when a's layout cannot be viewed with the new
  // shape (NumPy's rule).
  // c ? a : b element by element (c a Bool tensor; a and b of one element type), broadcast.
  static Result<Tensor> where(const Tensor& c, const Tensor& a, const Tensor& b);
  // NumPy's maximum / minimum of two tensors, or of a tensor and a number (number_first: the
  // number is the first operand).
  static Result<Tensor> extremum(const Tensor& a, const Tensor& b, engine::cpu::loops::Extremum w);
  static Result<Tensor> scalar_extremum(const Tensor& a, float s, engine::cpu::loops::Extremum w,
                                        bool number_first);
  // NumPy's clip with numbers (nullopt: no bound).
  static Result<Tensor> clip(const Tensor& a, std::optional<float> lo, std::optional<float> hi);
  // A constant zero-dimensional tensor holding s rounded to `dtype` (a float type; Bool fails as
  // a number with a Bool tensor does in `op`).
  static Result<Tensor> number(DType dtype, float s, const char* op);
  static Result<Tensor> reshape(const Tensor& a, std::span<const std::size_t> shape);
  static Result<Tensor> transpose(const Tensor& a, std::size_t dim0, std::size_t dim1);
  // Axis i of the result is a's axis axes[i] (all of a's axes, each once).
  static Result<Tensor> permute(const Tensor& a, std::span<const std::ptrdiff_t> axes);
  // Every axis reversed (NumPy's .T); the last two axes exchanged (.mT, at least two axes).
  static Result<Tensor> reversed_axes(const Tensor& a);
  static Result<Tensor> matrix_transpose(const Tensor& a);
  // Without the given axes of extent 1 (nullopt: every axis of extent 1).
  static Result<Tensor> squeeze(const Tensor& a, const Axes& axes);
  // With axes of extent 1 at the given positions of the result.
  static Result<Tensor> expand_dims(const Tensor& a, std::span<const std::ptrdiff_t> axes);
  // The axes start_axis to end_axis (inclusive) merged into one.
  static Result<Tensor> flatten(const Tensor& a, std::ptrdiff_t start_axis,
                                std::ptrdiff_t end_axis);
  // A view with stride 0 along the axes broadcast to `shape`; the gradient is summed back.
  static Result<Tensor> broadcast_to(const Tensor& a, std::span<const std::size_t> shape);
  // The pieces of a along `axis`: `sections` equal ones, or those between the split `points`.
  struct SplitSpec {
    std::optional<std::ptrdiff_t> sections;
    std::vector<std::ptrdiff_t> points;
  };
  static Result<std::vector<Tensor>> split(const Tensor& a, const SplitSpec& cuts,
                                           std::ptrdiff_t axis);

  // A one-operand function of engine/cpu/unary.hpp (param: its numbers, as UnaryParams says).
  static Result<Tensor> apply(const Tensor& a, engine::cpu::UnaryFn fn,
                              engine::cpu::UnaryParams param = {});
  // a[key]: a basic index is a view of a's storage (O(1), no element copied); a selection by an
  // integer array is a new storage. Recorded as one IndexNode.
  static Result<Tensor> index(const Tensor& a, const engine::cpu::IndexKey& key);
  // Reductions over `axes` (nullopt: every axis); keepdims keeps them with extent 1.
  static Result<Tensor> sum(const Tensor& a, const Axes& axes, bool keepdims);
  static Result<Tensor> mean(const Tensor& a, const Axes& axes, bool keepdims);
  static Result<Tensor> max(const Tensor& a, const Axes& axes, bool keepdims);
  static Result<Tensor> min(const Tensor& a, const Axes& axes, bool keepdims);
  // NumPy's variance (divisor max(n - ddof, 0)), its square root, and log(sum(exp(a))).
  static Result<Tensor> var(const Tensor& a, const Axes& axes, bool keepdims, double ddof);
  static Result<Tensor> stddev(const Tensor& a, const Axes& axes, bool keepdims, double ddof);
  static Result<Tensor> logsumexp(const Tensor& a, const Axes& axes, bool keepdims);
  static Result<Tensor> softmax(const Tensor& a, std::ptrdiff_t axis);
  static Result<Tensor> log_softmax(const Tensor& a, std::ptrdiff_t axis);
  // The mean cross-entropy of logits (classes on the last axis) with class indices or class
  // probabilities, and the mean squared error of two broadcast operands: 0-d results.
  static Result<Tensor> cross_entropy(const Tensor& logits, std::shared_ptr<const ClassIndices> t);
  static Result<Tensor> cross_entropy(const Tensor& logits, const Tensor& probs);
  static Result<Tensor> mse_loss(const Tensor& prediction, const Tensor& target);

  // The parts joined along an existing axis (concatenate) or a new one (stack), recorded as one
  // node that hands each part its slice of the gradient. Bool parts never record.
  static Result<Tensor> concatenate(std::span<const Tensor* const> parts, std::ptrdiff_t axis);
  static Result<Tensor> stack(std::span<const Tensor* const> parts, std::ptrdiff_t axis);
  // triu (upper) and tril of the last two axes; a Bool operand never records.
  static Result<Tensor> triangle(const Tensor& a, std::ptrdiff_t k, bool upper);
  // Layer normalisation over the trailing axes `normalized`, with an optional weight and bias of
  // that shape: one node for all three gradients.
  static Result<Tensor> layer_norm(const Tensor& x, std::span<const std::size_t> normalized,
                                   const Tensor* weight, const Tensor* bias, float eps);
  // Convolution of x with weight plus an optional bias (CpuStorage::conv): one node for all three
  // gradients.
  static Result<Tensor> conv(const Tensor& x, const Tensor& weight, const Tensor* bias,
                             const engine::cpu::storage::ConvParams& p);
  // Max pooling (CpuStorage::max_pool): the node keeps each window's first maximum.
  static Result<Tensor> max_pool(const Tensor& x, const engine::cpu::storage::PoolParams& p);
  // Average pooling (CpuStorage::avg_pool).
  static Result<Tensor> avg_pool(const Tensor& x, const engine::cpu::storage::PoolParams& p);

  // The elements converted to element type `to`: one rounding between float types, non-zero is
  // true, false and true become 0 and 1. Recorded between float types only: a cast to or from
  // Bool never records and its result does not require gradients. A cast to the tensor's own
  // type shares its storage (and records when the tensor requires gradients).
  static Result<Tensor> astype(const Tensor& a, DType to);

  // New leaves from the library's generator (engine/cpu/random.hpp), row-major, of `shape` and
  // element type `dtype` (a float type): normal numbers of mean `mean` and standard deviation
  // `stddev` (at least 0), or uniform numbers from [low, high) (low <= high, a finite range).
  // Values are computed in binary32 and rounded once to a 16-bit type.
  static Result<Tensor> normal(std::span<const std::size_t> shape, DType dtype, float mean,
                               float stddev, bool requires_grad);
  static Result<Tensor> uniform(std::span<const std::size_t> shape, DType dtype, float low,
                                float high, bool requires_grad);
  // Inverted dropout: each element kept with probability 1 - p and scaled by 1 / (1 - p), the
  // others zero; the keep mask comes from the library's generator and the node keeps it. p must
  // lie in [0, 1]. p == 0 or !training: `a` itself (no copy, no node); p == 1: a times 0.
  static Result<Tensor> dropout(const Tensor& a, double p, bool training);

  // The same storage without a node: never requires gradients, never records.
  static Tensor detach(const Tensor& a);

  // Never recorded.
  static Result<Tensor> eq(const Tensor& a, const Tensor& b);
  static Result<Tensor> ne(const Tensor& a, const Tensor& b);
  static Result<Tensor> ge(const Tensor& a, const Tensor& b);
  static Result<Tensor> gt(const Tensor& a, const Tensor& b);
  static Result<Tensor> le(const Tensor& a, const Tensor& b);
  static Result<Tensor> lt(const Tensor& a, const Tensor& b);
  static Result<Tensor> scalar_eq(const Tensor& a, float s);
  static Result<Tensor> scalar_ne(const Tensor& a, float s);
  static Result<Tensor> scalar_ge(const Tensor& a, float s);
  static Result<Tensor> scalar_gt(const Tensor& a, float s);
  static Result<Tensor> scalar_le(const Tensor& a, float s);
  static Result<Tensor> scalar_lt(const Tensor& a, float s);
  static Result<Tensor> logical_and(const Tensor& a, const Tensor& b);
  static Result<Tensor> logical_or(const Tensor& a, const Tensor& b);
  static Result<Tensor> logical_xor(const Tensor& a, const Tensor& b);
  static Result<Tensor> logical_not(const Tensor& a);
  static Result<Tensor> any(const Tensor& a, const Axes& axes, bool keepdims);
  // The positions of the maxima or minima along `axis` (nullopt: of the flattened elements), as
  // numpy.argmax and numpy.argmin give them: integers, so not a tensor.
  static Result<IndexArray> argmax(const Tensor& a, std::optional<std::ptrdiff_t> axis,
                                   bool keepdims);
  static Result<IndexArray> argmin(const Tensor& a, std::optional<std::ptrdiff_t> axis,
                                   bool keepdims);
  static Result<Tensor> all(const Tensor& a, const Axes& axes, bool keepdims);
  static Tensor zeros_like(const Tensor& a);
  static Tensor ones_like(const Tensor& a);
};

// The error for a tensor whose node belongs to a cleared graph or to another thread's tape.
std::unexpected<Error> stale_graph_error();

}  // namespace norva::tensor
