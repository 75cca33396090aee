/*
 * Builds every Tensor operation from a CpuStorage computation plus, where differentiation applies,
 * one node on the autograd tape made through record() or record_all(). A result requires gradients
 * exactly when a node was recorded for it, which happens only if an operand requires gradients and
 * recording is on. The helpers differ in order: binary, one_operand, index and apply record before
 * computing, while checked, join, stddev and the pooling, convolution and normalisation operations
 * compute first so a failed computation adds nothing to the tape. Views such as permute, squeeze,
 * broadcast_to and split share the operand's storage through Storage::view instead of copying.
 * Comparisons, logical operations, argmax/argmin and Bool results are never recorded.
 */
#include "tensor/core/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <utility>
#include <vector>

#include "autograd/ops.hpp"
#include "autograd/record.hpp"

namespace norva::tensor {

namespace ops = autograd::ops;
using autograd::record;

namespace {

// A tensor with no node that does not require gradients; constants and unrecorded results take
// this form.
Tensor plain(CpuStorage s) {
  return Tensor{std::nullopt, StorageRef::make(std::move(s)), false};
}

// The node is passed in already recorded (or empty); a computation error comes back as the result,
// otherwise requires_grad mirrors whether that node exists.
Result<Tensor> finish(std::optional<NodeRef> node, Result<CpuStorage>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  bool rg = node.has_value();
  return Tensor{node, StorageRef::make(std::move(*r)), rg};
}

// For results that never take part in differentiation: an error passes through unchanged, a value
// becomes a plain tensor.
Result<Tensor> unrecorded(Result<CpuStorage>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return plain(std::move(*r));
}

// Records a two-operand node when record() decides to (an operand requires gradients and
// recording is on), then computes.
template <class Node, class Compute>
Result<Tensor> binary(const Tensor& a, const Tensor& b, Compute&& compute) {
  // record() calls the factory with one tape id per operand, in operand order, so ids[0] belongs
  // to a and ids[1] to b.
  auto node = record({&a, &b}, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<Node>(a, b, ids[0], ids[1]);
  });
  // A recording failure returns before anything is computed.
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, compute(a.cpu(), b.cpu()));
}

// Records a one-operand node built from (a, its id, saved...) when record() decides to, then
// computes: the scalar arithmetic, reshape, transpose, the reductions and the row functions. (The
// element-wise functions of engine/cpu/unary.hpp go through apply(), whose node also keeps the
// result.)
template <class Node, class Compute, class... Saved>
Result<Tensor> one_operand(const Tensor& a, Compute&& compute, Saved&&... saved) {
  // The saved values (the scalar, axes and keepdims, the axis, the class indices) are passed to
  // the node after a and its id.
  auto node = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<Node>(a, ids[0], saved...);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, compute(a.cpu()));
}

// Computes first and records only when the computation succeeded, so that a failed operation
// leaves the tape as it was.
template <class Make>
Result<Tensor> checked(std::initializer_list<const Tensor*> operands, Result<CpuStorage>&& r,
                       Make&& make) {
  if (!r) return std::unexpected(std::move(r.error()));
  // The node is built only now, after the result exists, and finish then attaches it to that
  // result.
  auto node = record(operands, std::forward<Make>(make));
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, std::move(r));
}

}  // namespace

// One shared runtime error for a tensor whose recorded graph is not available on the current tape;
// callers return it as a Result's error.
std::unexpected<Error> stale_graph_error() {
  return runtime_error(
      "This tensor's graph is gone: it was recorded before Tensor.clear_graph() or on another "
      "thread's tape, so it cannot be differentiated or take part in recorded operations here.");
}

// Only a tensor that requires gradients gets a tape entry; a failed push_leaf returns its error
// and no tensor is made.
Result<Tensor> Tensor::leaf(CpuStorage data, bool requires_grad) {
  std::optional<NodeRef> node;
  if (requires_grad) {
    auto id = autograd::push_leaf();
    if (!id) return std::unexpected(std::move(id.error()));
    node = *id;
  }
  return Tensor{node, StorageRef::make(std::move(data)), requires_grad};
}

// The element-wise operations differ only in node type and CpuStorage method; checks on shapes and
// dtypes belong to those methods and their errors come back through finish.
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

// s is captured by value for the computation and also saved in the node.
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
// Computes s / a as (ones_like(a) * s) / a: for s = 2 and a = [4, 8], the numerator is [2, 2] and
// the result [0.5, 0.25]. The numerator is plain, so only a can carry a gradient, through DivNode.
Result<Tensor> Tensor::scalar_rdiv(float s, const Tensor& a) {
  // The numerator is a constant tensor like `a` filled with s; a Bool `a` gets the division's own
  // Bool error, not that of filling a Bool tensor with a number.
  CpuStorage ones = a.cpu().ones_like();
  if (ones.dtype() == engine::cpu::storage::DType::Bool) return div(plain(std::move(ones)), a);
  // Filling can fail for the dtype; that error returns before the division is tried.
  auto filled = ones.scalar_mul(s);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return div(plain(std::move(*filled)), a);
}

namespace {

// A view of a's elements recorded as one Node (saved: the node's arguments after a and its id).
// The view is made first, so that a failed recording leaves nothing behind.
template <class Node, class... Saved>
Result<Tensor> view_of(const Tensor& a, std::ptrdiff_t offset, engine::cpu::Shape shape,
                       engine::cpu::Strides strides, const Saved&... saved) {
  // The view reads a's storage through its own offset, shape and strides; no element is copied.
  StorageRef v = Storage::view(a.storage, offset, std::move(shape), std::move(strides));
  auto node = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<Node>(a, ids[0], saved...);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  // requires_grad is true only when a node was recorded.
  return Tensor{*node, std::move(v), node->has_value()};
}

// Axis i of the view is a's axis order[i]: shape (2, 3, 4) with strides (12, 4, 1) and order (2,
// 0, 1) gives shape (4, 2, 3) with strides (1, 12, 4). The order is saved in PermuteNode.
Result<Tensor> permuted(const Tensor& a, const engine::cpu::AxisOrder& order) {
  const auto& shape = a.cpu().shape();
  const auto& strides = a.cpu().strides();
  engine::cpu::Shape s(order.size());
  engine::cpu::Strides st(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    s[i] = shape[order[i]];
    st[i] = strides[order[i]];
  }
  return view_of<ops::PermuteNode>(a, 0, std::move(s), std::move(st), order);
}

}  // namespace

// Only a and b are recorded operands; the condition c enters the node as its storage alone, so no
// gradient reaches c.
Result<Tensor> Tensor::where(const Tensor& c, const Tensor& a, const Tensor& b) {
  return checked({&a, &b}, c.cpu().where(a.cpu(), b.cpu()),
                 [&](std::span<const autograd::NodeId> ids) {
                   return std::make_unique<ops::WhereNode>(a, b, ids[0], ids[1], c.storage);
                 });
}
Result<Tensor> Tensor::extremum(const Tensor& a, const Tensor& b, engine::cpu::loops::Extremum w) {
  return checked({&a, &b}, a.cpu().pairwise_extremum(b.cpu(), w),
                 [&](std::span<const autograd::NodeId> ids) {
                   return std::make_unique<ops::ExtremumNode>(a, b, ids[0], ids[1], w);
                 });
}
// number_first says on which side the number was written; it goes to the computation, while the
// node keeps s and w.
Result<Tensor> Tensor::scalar_extremum(const Tensor& a, float s, engine::cpu::loops::Extremum w,
                                       bool number_first) {
  return checked({&a}, a.cpu().scalar_extremum(s, w, number_first),
                 [&](std::span<const autograd::NodeId> ids) {
                   return std::make_unique<ops::ScalarExtremumNode>(a, ids[0], s, w);
                 });
}
Result<Tensor> Tensor::clip(const Tensor& a, std::optional<float> lo, std::optional<float> hi) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  return checked({&a}, a.cpu().clip(lo, hi), [&](std::span<const autograd::NodeId> ids) {
    // A missing bound is saved as an infinity of the matching sign, so the node always holds two
    // numbers: clip(a, None, 1) saves (-inf, 1).
    return std::make_unique<ops::ClipNode>(a, ids[0], lo.value_or(-inf), hi.value_or(inf));
  });
}
Result<Tensor> Tensor::number(DType dtype, float s, const char* op) {
  return unrecorded(CpuStorage::number(dtype, s, op));
}

Result<Tensor> Tensor::reshape(const Tensor& a, std::span<const std::size_t> shape) {
  // Three outcomes: an error, strides for a view when the elements can be read in the new shape
  // without moving, or no strides, which means a copy is needed.
  auto strides = a.cpu().reshape_strides(shape);
  if (!strides) return std::unexpected(std::move(strides.error()));
  if (*strides)
    return view_of<ops::ReshapeNode>(a, 0, engine::cpu::Shape(shape), std::move(**strides));
  // Copy path; it records the same ReshapeNode as the view path.
  return one_operand<ops::ReshapeNode>(a,
                                       [shape](const CpuStorage& x) { return x.reshape(shape); });
}

// transposition builds the full axis order that swaps dim0 and dim1 and rejects dimensions out of
// range; permuted then makes the view.
Result<Tensor> Tensor::transpose(const Tensor& a, std::size_t dim0, std::size_t dim1) {
  auto order = engine::cpu::transposition(dim0, dim1, a.cpu().ndim());
  if (!order) return std::unexpected(std::move(order.error()));
  return permuted(a, *order);
}

// permutation checks the given axes against the tensor's rank and turns them into an AxisOrder.
Result<Tensor> Tensor::permute(const Tensor& a, std::span<const std::ptrdiff_t> axes) {
  auto order = engine::cpu::permutation(axes, a.cpu().ndim());
  if (!order) return std::unexpected(std::move(order.error()));
  return permuted(a, *order);
}

Result<Tensor> Tensor::reversed_axes(const Tensor& a) {
  const std::size_t n = a.cpu().ndim();
  engine::cpu::AxisOrder order(n);
  // The order counts down from the last axis, so a 3-d tensor gets (2, 1, 0); a 0-d or 1-d tensor
  // comes back as an unchanged view.
  for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
  return permuted(a, order);
}

Result<Tensor> Tensor::matrix_transpose(const Tensor& a) {
  const std::size_t n = a.cpu().ndim();
  if (n < 2)
    return value_error("mT: the matrix transpose exchanges the last two axes, but the tensor has " +
                       std::to_string(n) + (n == 1 ? " dimension" : " dimensions"));
  // For n = 3 this swaps axes 1 and 2 and leaves axis 0 in place.
  auto order = engine::cpu::transposition(n - 2, n - 1, n);
  if (!order) return std::unexpected(std::move(order.error()));
  return permuted(a, *order);
}

// squeeze_kept returns the indices of the axes that remain; the view takes their extents and
// strides, so no element moves. It records a ReshapeNode, as only the shape changes.
Result<Tensor> Tensor::squeeze(const Tensor& a, const Axes& axes) {
  std::optional<std::span<const std::ptrdiff_t>> given;
  // An absent Axes stays an empty optional here, so squeeze_kept can tell no axes from an empty
  // list.
  if (axes) given = std::span<const std::ptrdiff_t>(axes->data(), axes->size());
  auto kept = engine::cpu::squeeze_kept(a.cpu().shape(), given);
  if (!kept) return std::unexpected(std::move(kept.error()));
  engine::cpu::Shape s;
  engine::cpu::Strides st;
  for (std::size_t i : *kept) {
    s.push_back(a.cpu().shape()[i]);
    st.push_back(a.cpu().strides()[i]);
  }
  return view_of<ops::ReshapeNode>(a, 0, std::move(s), std::move(st));
}

Result<Tensor> Tensor::expand_dims(const Tensor& a, std::span<const std::ptrdiff_t> axes) {
  // Only the shape changes, so reshape below resolves to the view path.
  auto shape = engine::cpu::expanded_shape(a.cpu().shape(), axes);
  if (!shape) return std::unexpected(std::move(shape.error()));
  return reshape(a, *shape);  // inserting axes of extent 1 never needs a copy
}

// Merges the axes from start_axis through end_axis into one: (2, 3, 4) with 1 and -1 becomes (2,
// 12). reshape then decides between a view and a copy.
Result<Tensor> Tensor::flatten(const Tensor& a, std::ptrdiff_t start_axis,
                               std::ptrdiff_t end_axis) {
  auto shape = engine::cpu::flattened_shape(a.cpu().shape(), start_axis, end_axis);
  if (!shape) return std::unexpected(std::move(shape.error()));
  return reshape(a, *shape);
}

// broadcast_strides checks that a's shape fits the target and gives the strides that let the view
// read a's elements in that shape; BroadcastNode records it.
Result<Tensor> Tensor::broadcast_to(const Tensor& a, std::span<const std::size_t> shape) {
  auto strides = engine::cpu::broadcast_strides(a.cpu().shape(), a.cpu().strides(), shape);
  if (!strides) return std::unexpected(std::move(strides.error()));
  return view_of<ops::BroadcastNode>(a, 0, engine::cpu::Shape(shape), std::move(*strides));
}

Result<std::vector<Tensor>> Tensor::split(const Tensor& a, const SplitSpec& cuts,
                                          std::ptrdiff_t axis) {
  const auto& shape = a.cpu().shape();
  const auto& strides = a.cpu().strides();
  // view_axis checks the axis against the rank and normalises it; *ax is used as an index from
  // here on.
  auto ax = engine::cpu::view_axis(axis, shape.size(), "split", "axis");
  if (!ax) return std::unexpected(std::move(ax.error()));
  // A set sections value asks for that many pieces; otherwise the explicit split points describe
  // them.
  auto pieces = cuts.sections ? engine::cpu::split_sections(shape[*ax], *cuts.sections)
                              : Result<std::vector<engine::cpu::SplitPiece>>(
                                    engine::cpu::split_points(shape[*ax], cuts.points));
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  std::vector<Tensor> out;
  out.reserve(pieces->size());
  for (const auto& p : *pieces) {
    engine::cpu::Shape s(shape);
    s[*ax] = p.end - p.begin;
    // Where the piece starts, in the stride's units: begin 2 on an axis of stride 4 starts at 8.
    // The other axes keep a's extents and strides.
    std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(p.begin) * strides[*ax];
    // Each piece starts as a plain view; the nodes, when recorded, are attached below.
    out.push_back(
        Tensor{std::nullopt, Storage::view(a.storage, offset, std::move(s), strides), false});
  }
  // One SplitNode for a, then one node per piece with the SplitNode as its input.
  ops::SplitNode* split_node = nullptr;
  // The SplitNode is handed to record, so split_node is kept to reach it afterwards and fill
  // piece_ids.
  auto node = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    auto made = std::make_unique<ops::SplitNode>(a, ids[0], *ax, *pieces);
    split_node = made.get();
    return made;
  });
  if (!node) return std::unexpected(std::move(node.error()));
  // Nothing was recorded: the pieces stay plain views that do not require gradients.
  if (!*node) return out;
  // joined carries the SplitNode so that each piece records with it as its single input; it shares
  // a's storage and is never returned.
  const Tensor joined{*node, a.storage, true};
  split_node->piece_ids.reserve(out.size());
  for (Tensor& piece : out) {
    auto piece_node = record({&joined}, [&](std::span<const autograd::NodeId> ids) {
      return std::make_unique<ops::SplitPieceNode>(joined, ids[0]);
    });
    if (!piece_node) return std::unexpected(std::move(piece_node.error()));
    // joined requires gradients, so record must produce a node for each piece; an empty one counts
    // as an internal error.
    if (!*piece_node) return internal_error("a split piece was not recorded with its split");
    piece.node = **piece_node;
    piece.requires_grad = true;
    // piece_ids follows the order of the pieces, so the SplitNode can match each piece node to its
    // slice.
    split_node->piece_ids.push_back(piece.node->id);
  }
  return out;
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
  // node is null when nothing was recorded, and keep_result runs only when the computation
  // succeeded.
  if (t && node) node->keep_result(t->storage);
  return t;
}

Result<Tensor> Tensor::astype(const Tensor& a, DType to) {
  DType from = a.cpu().dtype();
  // Only casts between float types have a derivative; a cast to or from Bool never records.
  std::optional<NodeRef> node;
  if (from != DType::Bool && to != DType::Bool) {
    // For float-to-float casts, including a cast to the same type, record decides as for any other
    // operation.
    auto id = record({&a}, [&](std::span<const autograd::NodeId> ids) {
      return std::make_unique<ops::CastNode>(a, ids[0]);
    });
    if (!id) return std::unexpected(std::move(id.error()));
    node = *id;
  }
  // Storages never change, so a cast to the tensor's own type shares its storage.
  if (from == to) return Tensor{node, a.storage, node.has_value()};
  // Every other cast computes a new storage; a recorded node, if any, attaches to it.
  return finish(node, a.cpu().astype(to));
}

// Shares the storage but drops the node, so no gradient passes from the result back to a.
Tensor Tensor::detach(const Tensor& a) {
  return Tensor{std::nullopt, a.storage, false};
}

Result<Tensor> Tensor::index(const Tensor& a, const engine::cpu::IndexKey& key) {
  auto node = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<ops::IndexNode>(a, ids[0], key);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  // The key resolves to a plan that either gathers (copying the chosen elements) or describes a
  // view of a's storage.
  auto plan = engine::cpu::resolve_index(a.cpu().shape(), key);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->gather) return finish(*node, a.cpu().gather(*plan));
  // The plan becomes an offset, shape and strides relative to a's current strides.
  engine::cpu::ViewLayout v = engine::cpu::view_layout(*plan, a.cpu().strides());
  return Tensor{*node, Storage::view(a.storage, v.offset, std::move(v.shape), std::move(v.strides)),
                node->has_value()};
}

// The reductions save axes and keepdims in their nodes alongside computing.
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

// Computed before recording, so a failed variance adds no node; ddof is saved with the axes.
Result<Tensor> Tensor::var(const Tensor& a, const Axes& axes, bool keepdims, double ddof) {
  return checked({&a}, a.cpu().var(axes, keepdims, ddof),
                 [&](std::span<const autograd::NodeId> ids) {
                   return std::make_unique<ops::VarNode>(a, ids[0], axes, keepdims, ddof);
                 });
}
// The result storage is made once and shared with StdNode through keep_result while the node is
// built.
Result<Tensor> Tensor::stddev(const Tensor& a, const Axes& axes, bool keepdims, double ddof) {
  auto r = a.cpu().stddev(axes, keepdims, ddof);
  if (!r) return std::unexpected(std::move(r.error()));
  StorageRef result = StorageRef::make(std::move(*r));
  auto node = record({&a}, [&](std::span<const autograd::NodeId> ids) {
    auto made = std::make_unique<ops::StdNode>(a, ids[0], axes, keepdims, ddof);
    made->keep_result(result);
    return made;
  });
  if (!node) return std::unexpected(std::move(node.error()));
  // The tensor and its node hold the same result storage.
  return Tensor{*node, std::move(result), node->has_value()};
}
Result<Tensor> Tensor::logsumexp(const Tensor& a, const Axes& axes, bool keepdims) {
  return checked({&a}, a.cpu().logsumexp(axes, keepdims),
                 [&](std::span<const autograd::NodeId> ids) {
                   return std::make_unique<ops::LogSumExpNode>(a, ids[0], axes, keepdims);
                 });
}

Result<Tensor> Tensor::softmax(const Tensor& a, std::ptrdiff_t axis) {
  return one_operand<ops::SoftmaxNode>(
      a, [axis](const CpuStorage& x) { return x.softmax(axis); }, axis);
}
Result<Tensor> Tensor::log_softmax(const Tensor& a, std::ptrdiff_t axis) {
  return one_operand<ops::LogSoftmaxNode>(
      a, [axis](const CpuStorage& x) { return x.log_softmax(axis); }, axis);
}
// The class indices are shared between the node and the computation; only logits is an operand.
Result<Tensor> Tensor::cross_entropy(const Tensor& logits, std::shared_ptr<const ClassIndices> t) {
  return one_operand<ops::CrossEntropyNode>(
      logits, [&t](const CpuStorage& x) { return x.cross_entropy(*t); }, t);
}
// probs is recorded as the second operand, beside logits.
Result<Tensor> Tensor::cross_entropy(const Tensor& logits, const Tensor& probs) {
  return binary<ops::CrossEntropyProbsNode>(
      logits, probs, [](const CpuStorage& x, const CpuStorage& p) { return x.cross_entropy(p); });
}
Result<Tensor> Tensor::mse_loss(const Tensor& prediction, const Tensor& target) {
  return binary<ops::MseLossNode>(
      prediction, target, [](const CpuStorage& x, const CpuStorage& y) { return x.mse_loss(y); });
}

// Comparisons never record: their results are plain tensors that do not require gradients.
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
// Logical operations and any/all are likewise unrecorded.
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
// Returns indices rather than a Tensor, so nothing is recorded and no node is involved.
Result<IndexArray> Tensor::argmax(const Tensor& a, std::optional<std::ptrdiff_t> axis,
                                  bool keepdims) {
  return a.cpu().argmax(axis, keepdims);
}
Result<IndexArray> Tensor::argmin(const Tensor& a, std::optional<std::ptrdiff_t> axis,
                                  bool keepdims) {
  return a.cpu().argmin(axis, keepdims);
}
// A new plain storage of a's shape and dtype, unrecorded whatever a requires.
Tensor Tensor::zeros_like(const Tensor& a) {
  return plain(a.cpu().zeros_like());
}
Tensor Tensor::ones_like(const Tensor& a) {
  return plain(a.cpu().ones_like());
}

namespace {
// A number as the messages show it ("0.5", "-1", "inf").
std::string num(double v) {
  // Nine significant digits are enough to tell binary32 values apart; %g drops trailing zeros, so
  // 0.5 prints as "0.5" and -1 as "-1".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}
}  // namespace

Result<Tensor> Tensor::normal(std::span<const std::size_t> shape, DType dtype, float mean,
                              float stddev, bool requires_grad) {
  // Written as a negation so that a NaN std fails the test too.
  if (!(stddev >= 0.0f))
    return value_error("normal expects std >= 0.0, but found std=" + num(stddev));
  if (dtype == DType::Bool)
    return type_error("Tensor Dtype not supported for this operation: normal");
  // reserve takes the element count of the shape, and its result drives the generation that
  // follows.
  auto draw = engine::cpu::random::reserve(engine::cpu::numel(shape));
  auto s = CpuStorage::random_normal(shape, dtype, draw, mean, stddev);
  if (!s) return std::unexpected(std::move(s.error()));
  // A random tensor is a leaf: it gets a tape entry only when requires_grad is set.
  return leaf(std::move(*s), requires_grad);
}

Result<Tensor> Tensor::uniform(std::span<const std::size_t> shape, DType dtype, float low,
                               float high, bool requires_grad) {
  // A NaN bound fails low <= high, and a range too wide for binary32 fails too: low = -3e38 and
  // high = 3e38 differ by 6e38, which is infinite in float.
  if (!(low <= high) || !std::isfinite(high - low))
    return value_error("uniform expects a finite range low <= high, but found low=" + num(low) +
                       ", high=" + num(high));
  if (dtype == DType::Bool)
    return type_error("Tensor Dtype not supported for this operation: uniform");
  auto draw = engine::cpu::random::reserve(engine::cpu::numel(shape));
  auto s = CpuStorage::random_uniform(shape, dtype, draw, low, high);
  if (!s) return std::unexpected(std::move(s.error()));
  return leaf(std::move(*s), requires_grad);
}

Result<Tensor> Tensor::dropout(const Tensor& a, double p, bool training) {
  if (!(p >= 0.0 && p <= 1.0))
    return value_error("dropout probability has to be between 0 and 1, but got p=" + num(p));
  if (a.cpu().dtype() == DType::Bool)
    return type_error("Tensor Dtype not supported for this operation: dropout");
  // With p = 0 or outside training, a itself comes back, node and storage unchanged.
  if (p == 0.0 || !training) return a;
  // With p = 1 every element becomes 0, through a recorded multiplication so the graph stays
  // connected.
  if (p == 1.0) return scalar_mul(a, 0.0f);
  // Kept where the element's word is below (1 - p) 2^32, rounded to the nearest word.
  const double keep = std::nearbyint((1.0 - p) * 4294967296.0);
  // The clamp covers p so small that the keep count rounds to 2^32, which does not fit a 32-bit
  // word. For p = 0.25 the threshold is 0.75 * 2^32 = 3221225472.
  const auto threshold = static_cast<std::uint32_t>(std::min(keep, 4294967295.0));
  // The factor as PyTorch forms it: 1 / (1 - p) in binary32.
  const float scale = 1.0f / static_cast<float>(1.0 - p);
  const auto& shape = a.cpu().shape();
  // The mask is made once and shared by the computation and DropoutNode, so both see the same kept
  // elements.
  StorageRef mask = StorageRef::make(
      CpuStorage::random_mask(shape, engine::cpu::random::reserve(a.cpu().numel()), threshold));
  return one_operand<ops::DropoutNode>(
      a, [&](const CpuStorage& x) { return x.masked_scale(mask->cpu(), scale); }, mask, scale);
}

namespace {

// Joins the parts with `compute`, then records one JoinNode when a part requires gradients.
template <class Compute>
Result<Tensor> join(std::span<const Tensor* const> parts, std::ptrdiff_t axis, bool stacked,
                    Compute&& compute) {
  // Computes first; an error returns before any node is recorded.
  std::vector<const CpuStorage*> storages;
  storages.reserve(parts.size());
  for (const Tensor* t : parts) storages.push_back(&t->cpu());
  auto r = compute(std::span<const CpuStorage* const>(storages), axis);
  if (!r) return std::unexpected(std::move(r.error()));
  // A Bool result never records, whatever the parts require.
  if (r->dtype() == DType::Bool) return plain(std::move(*r));
  // The call succeeded, so the axis is in range for the result.
  auto nd = static_cast<std::ptrdiff_t>(r->ndim());
  // Normalised against the result's rank, which for stack is one more than the parts': axis -1 on
  // a 3-d result is 2.
  auto ax = static_cast<std::size_t>(axis < 0 ? axis + nd : axis);
  auto node = autograd::record_all(parts, [&](std::span<const autograd::NodeId> ids) {
    std::vector<ops::JoinNode::Part> ps;
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Each part's slice of the result along the axis: stacked parts take length 1, concatenated
      // parts their extent, so extents 2 and 3 give (0, 2) and (2, 3).
      std::size_t len = stacked ? 1 : parts[i]->cpu().shape()[ax];
      // Each part's own requires_grad goes in, so the node can tell which parts need a gradient.
      ps.push_back({ids[i], start, len, parts[i]->requires_grad});
      start += len;
    }
    return std::make_unique<ops::JoinNode>(std::move(ps), ax, stacked);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, std::move(r));
}

}  // namespace

Result<Tensor> Tensor::concatenate(std::span<const Tensor* const> parts, std::ptrdiff_t axis) {
  return join(parts, axis, false, CpuStorage::concatenate);
}
Result<Tensor> Tensor::stack(std::span<const Tensor* const> parts, std::ptrdiff_t axis) {
  return join(parts, axis, true, CpuStorage::stack);
}

Result<Tensor> Tensor::triangle(const Tensor& a, std::ptrdiff_t k, bool upper) {
  // A Bool tensor is computed unrecorded, so k and upper are saved only for float tensors.
  if (a.cpu().dtype() == DType::Bool) return unrecorded(a.cpu().triangle(k, upper));
  return one_operand<ops::TriangleNode>(
      a, [=](const CpuStorage& x) { return x.triangle(k, upper); }, k, upper);
}

Result<Tensor> Tensor::layer_norm(const Tensor& x, std::span<const std::size_t> normalized,
                                  const Tensor* weight, const Tensor* bias, float eps) {
  const Tensor* operands[3] = {&x, weight, bias};
  std::vector<const Tensor*> present;
  for (const Tensor* t : operands)
    if (t) present.push_back(t);
  // Whether a node will be recorded is decided before computing, so the statistics are gathered
  // only when a node needs them.
  bool records = autograd::should_record({&x}) || (weight && autograd::should_record({weight})) ||
                 (bias && autograd::should_record({bias}));
  std::vector<float> stats;
  auto r = x.cpu().layer_norm(normalized, weight ? &weight->cpu() : nullptr,
                              bias ? &bias->cpu() : nullptr, eps, records ? &stats : nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  // The ids follow `present`: x first, then weight and bias when each is given.
  auto node = autograd::record_all(present, [&](std::span<const autograd::NodeId> ids) {
    // Ids of absent operands stay 0 and their needed flags false.
    ops::LayerNormNode::Ids n{ids[0], 0, 0, x.requires_grad, false, false};
    std::size_t i = 1;
    if (weight) {
      n.weight = ids[i++];
      n.weight_needed = weight->requires_grad;
    }
    if (bias) {
      n.bias = ids[i];
      n.bias_needed = bias->requires_grad;
    }
    // The node keeps the storages of x and weight, not bias.
    return std::make_unique<ops::LayerNormNode>(x.storage, weight ? weight->storage : StorageRef(),
                                                engine::cpu::Shape(normalized), std::move(stats),
                                                n);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, std::move(r));
}

Result<Tensor> Tensor::conv(const Tensor& x, const Tensor& weight, const Tensor* bias,
                            const engine::cpu::storage::ConvParams& p) {
  // Computed first; an error returns before recording.
  auto r = x.cpu().conv(weight.cpu(), bias ? &bias->cpu() : nullptr, p);
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<const Tensor*> present{&x, &weight};
  if (bias) present.push_back(bias);
  auto node = autograd::record_all(present, [&](std::span<const autograd::NodeId> ids) {
    // ids[0] is x and ids[1] is weight; the bias id is ids[2] only when a bias was given.
    ops::ConvNode::Ids n{ids[0], ids[1], 0, x.requires_grad, weight.requires_grad, false};
    if (bias) {
      n.bias = ids[2];
      n.bias_needed = bias->requires_grad;
    }
    return std::make_unique<ops::ConvNode>(x.storage, weight.storage, p, n);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, std::move(r));
}

Result<Tensor> Tensor::max_pool(const Tensor& x, const engine::cpu::storage::PoolParams& p) {
  bool records = autograd::should_record({&x});
  std::vector<std::uint32_t> argmax;
  // The argmax positions are gathered only when a node will be recorded, and then move into
  // MaxPoolNode.
  auto r = x.cpu().max_pool(p, records ? &argmax : nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  const Tensor* operands[1] = {&x};
  auto node = autograd::record_all(operands, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<ops::MaxPoolNode>(ids[0], engine::cpu::Shape(x.cpu().shape()),
                                              p.spatial, std::move(argmax));
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, std::move(r));
}

// As max_pool, but with no per-element positions; the node keeps only x's shape and the pooling
// parameters.
Result<Tensor> Tensor::avg_pool(const Tensor& x, const engine::cpu::storage::PoolParams& p) {
  auto r = x.cpu().avg_pool(p);
  if (!r) return std::unexpected(std::move(r.error()));
  const Tensor* operands[1] = {&x};
  auto node = autograd::record_all(operands, [&](std::span<const autograd::NodeId> ids) {
    return std::make_unique<ops::AvgPoolNode>(ids[0], engine::cpu::Shape(x.cpu().shape()), p);
  });
  if (!node) return std::unexpected(std::move(node.error()));
  return finish(*node, std::move(r));
}

}  // namespace norva::tensor
