// The core tensor value and every operation on it.
//
// A Tensor is an optional node reference, a shared handle to its immutable storage and the
// requires_grad flag (true exactly when the node reference is present). Operations return new
// tensors; the differentiable ones first record a backward node on the calling thread's tape when
// an operand requires gradients, then compute the result storage.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "autograd/graph.hpp"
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
  // A one-operand function of engine/cpu/unary.hpp (param: the exponent of Pow).
  static Result<Tensor> apply(const Tensor& a, engine::cpu::UnaryFn fn, float param = 0.0f);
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

  // The elements converted to element type `to`: one rounding between float types, non-zero is
  // true, false and true become 0 and 1. Recorded between float types only: a cast to or from
  // Bool never records and its result does not require gradients. A cast to the tensor's own
  // type shares its storage (and records when the tensor requires gradients).
  static Result<Tensor> astype(const Tensor& a, DType to);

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
