#include "tensor/core/tensor.hpp"

#include <utility>

#include "autograd/ops.hpp"
#include "autograd/record.hpp"

namespace norva::tensor {

namespace ops = autograd::ops;
using autograd::record;

namespace {

Tensor plain(CpuStorage s) {
  return Tensor{std::nullopt, StorageRef::make(std::move(s)), false};
}

Result<Tensor> finish(std::optional<NodeRef> node, Result<CpuStorage>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  bool rg = node.has_value();
  return Tensor{node, StorageRef::make(std::move(*r)), rg};
}

Result<Tensor> unrecorded(Result<CpuStorage>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return plain(std::move(*r));
}

// Records a two-operand node when record() decides to (an operand requires gradients and
// recording is on), then computes.
template <class Node, class Compute>
Result<Tensor> binary(const Tensor& a, const Tensor& b, Compute&& compute) {
  auto node = record({&a, &b}, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<Node>(a, b, ids[0], ids[1]);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, compute(a.cpu(), b.cpu()));
}

// Records a one-operand node built from (a, its id, saved...) when record() decides to, then
// computes: the scalar arithmetic, reshape, transpose, the reductions and the row functions. (The
// element-wise functions of engine/cpu/unary.hpp go through apply(), whose node also keeps the
// result.)
template <class Node, class Compute, class... Saved>
Result<Tensor> one_operand(const Tensor& a, Compute&& compute, Saved&&... saved) {
  auto node = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<Node>(a, ids[0], saved...);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, compute(a.cpu()));
}

}  // namespace

std::unexpected<Error> stale_graph_error() {
  return runtime_error(
      "This tensor's graph is gone: it was recorded before Tensor.clear_graph() or on another "
      "thread's tape, so it cannot be differentiated or take part in recorded operations here.");
}

Result<Tensor> Tensor::leaf(CpuStorage data, bool requires_grad) {
  std::optional<NodeRef> node;
  if (requires_grad) {
    auto id = autograd::push_leaf();
    if (!id) return std::unexpected(std::move(id.error()));
    node = *id;
  }
  return Tensor{node, StorageRef::make(std::move(data)), requires_grad};
}

Result<Tensor> Tensor::add(const Tensor& a, const Tensor& b) {
  return binary<ops::AddNode>(a, b,
                              [](const CpuStorage& x, const CpuStorage& y) { return x.add(y); });
}
Result<Tensor> Tensor::sub(const Tensor& a, const Tensor& b) {
  return binary<ops::SubNode>(a, b,
                              [](const CpuStorage& x, const CpuStorage& y) { return x.sub(y); });
}
Result<Tensor> Tensor::mul(const Tensor& a, const Tensor& b) {
  return binary<ops::MulNode>(a, b,
                              [](const CpuStorage& x, const CpuStorage& y) { return x.mul(y); });
}
Result<Tensor> Tensor::div(const Tensor& a, const Tensor& b) {
  return binary<ops::DivNode>(a, b,
                              [](const CpuStorage& x, const CpuStorage& y) { return x.div(y); });
}
Result<Tensor> Tensor::matmul(const Tensor& a, const Tensor& b) {
  return binary<ops::MatmulNode>(
      a, b, [](const CpuStorage& x, const CpuStorage& y) { return x.matmul(y); });
}

Result<Tensor> Tensor::scalar_add(const Tensor& a, float s) {
  return one_operand<ops::ScalarAddNode>(
      a, [s](const CpuStorage& x) { return x.scalar_add(s); }, s);
}
Result<Tensor> Tensor::scalar_sub(const Tensor& a, float s) {
  return one_operand<ops::ScalarSubNode>(
      a, [s](const CpuStorage& x) { return x.scalar_sub(s); }, s);
}
Result<Tensor> Tensor::scalar_mul(const Tensor& a, float s) {
  return one_operand<ops::ScalarMulNode>(
      a, [s](const CpuStorage& x) { return x.scalar_mul(s); }, s);
}
Result<Tensor> Tensor::scalar_div(const Tensor& a, float s) {
  // Division by a number is multiplication by its binary32 reciprocal.
  return one_operand<ops::ScalarDivNode>(
      a, [s](const CpuStorage& x) { return x.scalar_div(s); }, s);
}
Result<Tensor> Tensor::scalar_rdiv(float s, const Tensor& a) {
  // The numerator is a constant tensor like `a` filled with s; a Bool `a` gets the division's own
  // Bool error, not that of filling a Bool tensor with a number.
  CpuStorage ones = a.cpu().ones_like();
  if (ones.dtype() == engine::cpu::storage::DType::Bool) return div(plain(std::move(ones)), a);
  auto filled = ones.scalar_mul(s);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return div(plain(std::move(*filled)), a);
}

Result<Tensor> Tensor::reshape(const Tensor& a, std::span<const std::size_t> shape) {
  return one_operand<ops::ReshapeNode>(a,
                                       [shape](const CpuStorage& x) { return x.reshape(shape); });
}
Result<Tensor> Tensor::transpose(const Tensor& a, std::size_t dim0, std::size_t dim1) {
  return one_operand<ops::TransposeNode>(
      a, [=](const CpuStorage& x) { return x.transpose(dim0, dim1); }, dim0, dim1);
}
Result<Tensor> Tensor::apply(const Tensor& a, engine::cpu::UnaryFn fn,
                             engine::cpu::UnaryParams param) {
  // Recorded first; the node receives the result afterwards, for derivatives written in it.
  ops::UnaryNode* node = nullptr;
  auto ref = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    auto made = std::make_unique<ops::UnaryNode>(a, ids[0], fn, param);
    node = made.get();
    return made;
  });
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto t = finish(*ref, a.cpu().unary(fn, param));
  if (t && node) node->keep_result(t->storage);
  return t;
}

Result<Tensor> Tensor::astype(const Tensor& a, DType to) {
  DType from = a.cpu().dtype();
  // Only casts between float types have a derivative; a cast to or from Bool never records.
  std::optional<NodeRef> node;
  if (from != DType::Bool && to != DType::Bool) {
    auto id = record({&a}, [&](std::span<const autograd::NodeId> ids) {
      return std::make_unique<ops::CastNode>(a, ids[0]);
    });
    if (!id) return std::unexpected(std::move(id.error()));
    node = *id;
  }
  // Storages never change, so a cast to the tensor's own type shares its storage.
  if (from == to) return Tensor{node, a.storage, node.has_value()};
  return finish(node, a.cpu().astype(to));
}

Tensor Tensor::detach(const Tensor& a) {
  return Tensor{std::nullopt, a.storage, false};
}

Result<Tensor> Tensor::index(const Tensor& a, const engine::cpu::IndexKey& key) {
  auto node = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<ops::IndexNode>(a, ids[0], key);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  auto plan = engine::cpu::resolve_index(a.cpu().shape(), key);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->gather) return finish(*node, a.cpu().gather(*plan));
  engine::cpu::ViewLayout v = engine::cpu::view_layout(*plan, a.cpu().strides());
  return Tensor{*node, Storage::view(a.storage, v.offset, std::move(v.shape), std::move(v.strides)),
                node->has_value()};
}

Result<Tensor> Tensor::sum(const Tensor& a, const Axes& axes, bool keepdims) {
  return one_operand<ops::SumNode>(
      a, [&](const CpuStorage& x) { return x.sum(axes, keepdims); }, axes, keepdims);
}
Result<Tensor> Tensor::mean(const Tensor& a, const Axes& axes, bool keepdims) {
  return one_operand<ops::MeanNode>(
      a, [&](const CpuStorage& x) { return x.mean(axes, keepdims); }, axes, keepdims);
}
Result<Tensor> Tensor::max(const Tensor& a, const Axes& axes, bool keepdims) {
  return one_operand<ops::MaxNode>(
      a, [&](const CpuStorage& x) { return x.max(axes, keepdims); }, axes, keepdims);
}
Result<Tensor> Tensor::min(const Tensor& a, const Axes& axes, bool keepdims) {
  return one_operand<ops::MinNode>(
      a, [&](const CpuStorage& x) { return x.min(axes, keepdims); }, axes, keepdims);
}

Result<Tensor> Tensor::softmax(const Tensor& a, std::ptrdiff_t axis) {
  return one_operand<ops::SoftmaxNode>(
      a, [axis](const CpuStorage& x) { return x.softmax(axis); }, axis);
}
Result<Tensor> Tensor::log_softmax(const Tensor& a, std::ptrdiff_t axis) {
  return one_operand<ops::LogSoftmaxNode>(
      a, [axis](const CpuStorage& x) { return x.log_softmax(axis); }, axis);
}
Result<Tensor> Tensor::cross_entropy(const Tensor& logits, std::shared_ptr<const ClassIndices> t) {
  return one_operand<ops::CrossEntropyNode>(
      logits, [&t](const CpuStorage& x) { return x.cross_entropy(*t); }, t);
}
Result<Tensor> Tensor::cross_entropy(const Tensor& logits, const Tensor& probs) {
  return binary<ops::CrossEntropyProbsNode>(
      logits, probs, [](const CpuStorage& x, const CpuStorage& p) { return x.cross_entropy(p); });
}
Result<Tensor> Tensor::mse_loss(const Tensor& prediction, const Tensor& target) {
  return binary<ops::MseLossNode>(
      prediction, target, [](const CpuStorage& x, const CpuStorage& y) { return x.mse_loss(y); });
}

Result<Tensor> Tensor::eq(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().eq(b.cpu()));
}
Result<Tensor> Tensor::ne(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().ne(b.cpu()));
}
Result<Tensor> Tensor::ge(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().ge(b.cpu()));
}
Result<Tensor> Tensor::gt(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().gt(b.cpu()));
}
Result<Tensor> Tensor::le(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().le(b.cpu()));
}
Result<Tensor> Tensor::lt(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().lt(b.cpu()));
}
Result<Tensor> Tensor::scalar_eq(const Tensor& a, float s) {
  return unrecorded(a.cpu().scalar_eq(s));
}
Result<Tensor> Tensor::scalar_ne(const Tensor& a, float s) {
  return unrecorded(a.cpu().scalar_ne(s));
}
Result<Tensor> Tensor::scalar_ge(const Tensor& a, float s) {
  return unrecorded(a.cpu().scalar_ge(s));
}
Result<Tensor> Tensor::scalar_gt(const Tensor& a, float s) {
  return unrecorded(a.cpu().scalar_gt(s));
}
Result<Tensor> Tensor::scalar_le(const Tensor& a, float s) {
  return unrecorded(a.cpu().scalar_le(s));
}
Result<Tensor> Tensor::scalar_lt(const Tensor& a, float s) {
  return unrecorded(a.cpu().scalar_lt(s));
}
Result<Tensor> Tensor::logical_and(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().logical_and(b.cpu()));
}
Result<Tensor> Tensor::logical_or(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().logical_or(b.cpu()));
}
Result<Tensor> Tensor::logical_xor(const Tensor& a, const Tensor& b) {
  return unrecorded(a.cpu().logical_xor(b.cpu()));
}
Result<Tensor> Tensor::logical_not(const Tensor& a) {
  return unrecorded(a.cpu().logical_not());
}
Result<Tensor> Tensor::any(const Tensor& a, const Axes& axes, bool keepdims) {
  return unrecorded(a.cpu().any(axes, keepdims));
}
Result<Tensor> Tensor::all(const Tensor& a, const Axes& axes, bool keepdims) {
  return unrecorded(a.cpu().all(axes, keepdims));
}
Tensor Tensor::zeros_like(const Tensor& a) {
  return plain(a.cpu().zeros_like());
}
Tensor Tensor::ones_like(const Tensor& a) {
  return plain(a.cpu().ones_like());
}

}  // namespace norva::tensor
