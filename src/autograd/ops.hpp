// The backward nodes of the differentiable operations. Each node's backward reads like its
// derivative: it computes its inputs' gradients from the gradient of its output and passes each
// to the input's id, summed down to that input's shape when the input was broadcast.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "autograd/graph.hpp"
#include "engine/cpu/array.hpp"
#include "tensor/core/tensor.hpp"

namespace norva::autograd::ops {

using engine::cpu::Shape;
using tensor::Tensor;

// Two operands whose gradients only depend on the output gradient.
//
// An operand that does not require gradients gets a fresh leaf of its own that no tensor refers
// to, so its gradient could never be read: nodes compute gradients only for the operands that
// require them (lhs_needed, rhs_needed).
struct BinaryShapes {
  NodeId lhs_id, rhs_id;
  Shape lhs_shape, rhs_shape;
  bool lhs_needed, rhs_needed;
  BinaryShapes(const Tensor& a, const Tensor& b, NodeId l, NodeId r)
      : lhs_id(l),
        rhs_id(r),
        lhs_shape(a.cpu().shape()),
        rhs_shape(b.cpu().shape()),
        lhs_needed(a.requires_grad),
        rhs_needed(b.requires_grad) {}
};

// Two operands whose storages the gradient kernels read.
struct BinaryOperands {
  StorageRef lhs, rhs;
  NodeId lhs_id, rhs_id;
  bool lhs_needed, rhs_needed;
  BinaryOperands(const Tensor& a, const Tensor& b, NodeId l, NodeId r)
      : lhs(a.storage),
        rhs(b.storage),
        lhs_id(l),
        rhs_id(r),
        lhs_needed(a.requires_grad),
        rhs_needed(b.requires_grad) {}
};

class AddNode final : public BackwardOp, BinaryShapes {
 public:
  using BinaryShapes::BinaryShapes;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class SubNode final : public BackwardOp, BinaryShapes {
 public:
  using BinaryShapes::BinaryShapes;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class MulNode final : public BackwardOp, BinaryOperands {
 public:
  using BinaryOperands::BinaryOperands;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class DivNode final : public BackwardOp, BinaryOperands {
 public:
  using BinaryOperands::BinaryOperands;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class MatmulNode final : public BackwardOp, BinaryOperands {
 public:
  using BinaryOperands::BinaryOperands;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};

// where(condition, a, b): each operand receives the gradient where the condition chooses it.
class WhereNode final : public BackwardOp, BinaryShapes {
 public:
  WhereNode(const Tensor& a, const Tensor& b, NodeId l, NodeId r, StorageRef c)
      : BinaryShapes(a, b, l, r), condition(std::move(c)) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef condition;
};

// maximum / minimum of two tensors: the gradient goes to the operand that is the result, half
// to each where they tie.
class ExtremumNode final : public BackwardOp, BinaryOperands {
 public:
  ExtremumNode(const Tensor& a, const Tensor& b, NodeId l, NodeId r, engine::cpu::loops::Extremum w)
      : BinaryOperands(a, b, l, r), which(w) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  engine::cpu::loops::Extremum which;
};

// One operand and the number it was combined with.
struct ScalarInput {
  NodeId input_id;
  float scalar;
  ScalarInput(const Tensor&, NodeId id, float s) : input_id(id), scalar(s) {}
};

class ScalarAddNode final : public BackwardOp, ScalarInput {
 public:
  using ScalarInput::ScalarInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class ScalarSubNode final : public BackwardOp, ScalarInput {
 public:
  using ScalarInput::ScalarInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class ScalarMulNode final : public BackwardOp, ScalarInput {
 public:
  using ScalarInput::ScalarInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
// Keeps the divisor; the gradient is scaled by the same binary32 reciprocal as the forward step.
class ScalarDivNode final : public BackwardOp, ScalarInput {
 public:
  using ScalarInput::ScalarInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};

// Every one-operand function of engine/cpu/unary.hpp: the node keeps what the function's
// derivative is written in (the operand, or the result once it exists) and applies its row.
// maximum / minimum of a tensor and a number.
class ScalarExtremumNode final : public BackwardOp {
 public:
  ScalarExtremumNode(const Tensor& a, NodeId id, float s, engine::cpu::loops::Extremum w)
      : input(a.storage), input_id(id), scalar(s), which(w) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef input;
  NodeId input_id;
  float scalar;
  engine::cpu::loops::Extremum which;
};

// clip with two numbers (-inf and inf for a missing bound).
class ClipNode final : public BackwardOp {
 public:
  ClipNode(const Tensor& a, NodeId id, float l, float h)
      : input(a.storage), input_id(id), lo(l), hi(h) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef input;
  NodeId input_id;
  float lo, hi;
};

class UnaryNode final : public BackwardOp {
 public:
  UnaryNode(const Tensor& a, NodeId id, engine::cpu::UnaryFn fn, engine::cpu::UnaryParams param)
      : saved(unary_info(fn).saved == engine::cpu::Saved::Operand ? a.storage : StorageRef()),
        input_id(id),
        fn(fn),
        param(param) {}
  // Called with the result as soon as it exists (the node is recorded before the computation).
  void keep_result(const StorageRef& result) {
    if (unary_info(fn).saved == engine::cpu::Saved::Result) saved = result;
  }
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef saved;
  NodeId input_id;
  engine::cpu::UnaryFn fn;
  engine::cpu::UnaryParams param;
};

// reshape, squeeze, expand_dims and flatten: the gradient is the output's, in the operand's shape.
class ReshapeNode final : public BackwardOp {
 public:
  // Keeps the operand's shape before the reshape (the node is built before the result).
  ReshapeNode(const Tensor& a, NodeId id) : input_shape(a.cpu().shape()), input_id(id) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  Shape input_shape;
  NodeId input_id;
};

// transpose, T, mT and permute: axis i of the result is the operand's axis order[i]; the
// gradient is the output's with the axes put back.
class PermuteNode final : public BackwardOp {
 public:
  PermuteNode(const Tensor&, NodeId id, const engine::cpu::AxisOrder& o) : input_id(id), order(o) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  NodeId input_id;
  engine::cpu::AxisOrder order;
};

// broadcast_to: the gradient is the output's summed over the broadcast axes.
class BroadcastNode final : public BackwardOp {
 public:
  BroadcastNode(const Tensor& a, NodeId id) : input_shape(a.cpu().shape()), input_id(id) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  Shape input_shape;
  NodeId input_id;
};

// split: one SplitNode for the operand and one SplitPieceNode per piece, recorded right after it
// with the SplitNode as their input. A piece's node hands its gradient on by leaving it in its
// own slot and marking the SplitNode's slot (a zero-dimensional zero, so that the SplitNode runs);
// the SplitNode then places every piece's gradient at the piece's positions in one array of the
// operand's shape (zeros for the pieces that received none) and passes that to the operand. The
// pieces overlap only for unordered split points; their gradients are then summed in binary32
// and rounded once.
class SplitNode final : public BackwardOp {
 public:
  SplitNode(const Tensor& a, NodeId id, std::size_t ax,
            std::vector<engine::cpu::SplitPiece> pieces_)
      : input_shape(a.cpu().shape()),
        dtype(a.cpu().dtype()),
        input_id(id),
        axis(ax),
        pieces(std::move(pieces_)) {}
  // The node ids of the pieces, in order (set once they are recorded).
  std::vector<NodeId> piece_ids;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  Shape input_shape;
  engine::cpu::storage::DType dtype;
  NodeId input_id;
  std::size_t axis;
  std::vector<engine::cpu::SplitPiece> pieces;
};

class SplitPieceNode final : public BackwardOp {
 public:
  SplitPieceNode(const Tensor&, NodeId split) : split_id(split) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  NodeId split_id;
};

// Indexing: keeps the operand's shape and the index, which it resolves again against that shape
// (the forward step resolved it, so this cannot fail).
class IndexNode final : public BackwardOp {
 public:
  IndexNode(const Tensor& a, NodeId id, const engine::cpu::IndexKey& k)
      : input_shape(a.cpu().shape()), key(k), input_id(id) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  Shape input_shape;
  engine::cpu::IndexKey key;
  NodeId input_id;
};

// A reduction over axes: its operand's shape and the axes as given, so that the gradient can be
// spread back over them.
struct ReducedInput {
  Shape input_shape;
  engine::cpu::storage::Axes axes;
  bool keepdims;
  NodeId input_id;
  ReducedInput(const Tensor& a, NodeId id, const engine::cpu::storage::Axes& ax, bool keep)
      : input_shape(a.cpu().shape()), axes(ax), keepdims(keep), input_id(id) {}
};

class SumNode final : public BackwardOp, ReducedInput {
 public:
  using ReducedInput::ReducedInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class MeanNode final : public BackwardOp, ReducedInput {
 public:
  using ReducedInput::ReducedInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};

// max and min keep their operand: the gradient goes to the elements that tie with the extremum.
struct ExtremumInput : ReducedInput {
  StorageRef input;
  ExtremumInput(const Tensor& a, NodeId id, const engine::cpu::storage::Axes& ax, bool keep)
      : ReducedInput(a, id, ax, keep), input(a.storage) {}
};

class MaxNode final : public BackwardOp, ExtremumInput {
 public:
  using ExtremumInput::ExtremumInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class MinNode final : public BackwardOp, ExtremumInput {
 public:
  using ExtremumInput::ExtremumInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};

// var, std and logsumexp keep their operand (std its result too): the gradient recomputes the
// mean (or logsumexp) in binary32.
struct MomentInput : ReducedInput {
  StorageRef input;
  double ddof;
  MomentInput(const Tensor& a, NodeId id, const engine::cpu::storage::Axes& ax, bool keep,
              double d = 0.0)
      : ReducedInput(a, id, ax, keep), input(a.storage), ddof(d) {}
};

class VarNode final : public BackwardOp, MomentInput {
 public:
  using MomentInput::MomentInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class StdNode final : public BackwardOp, MomentInput {
 public:
  using MomentInput::MomentInput;
  // Called with the result as soon as it exists (the node is recorded before the computation).
  void keep_result(const StorageRef& r) { result = r; }
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef result;
};
class LogSumExpNode final : public BackwardOp, MomentInput {
 public:
  using MomentInput::MomentInput;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};

// softmax and log_softmax keep their operand: the gradient recomputes the softmax.
class SoftmaxNode final : public BackwardOp {
 public:
  SoftmaxNode(const Tensor& a, NodeId id, std::ptrdiff_t ax)
      : input(a.storage), input_id(id), axis(ax) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef input;
  NodeId input_id;
  std::ptrdiff_t axis;
};
class LogSoftmaxNode final : public BackwardOp {
 public:
  LogSoftmaxNode(const Tensor& a, NodeId id, std::ptrdiff_t ax)
      : input(a.storage), input_id(id), axis(ax) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef input;
  NodeId input_id;
  std::ptrdiff_t axis;
};

// Cross-entropy with class indices: the logits and the indices (shared with the forward step).
class CrossEntropyNode final : public BackwardOp {
 public:
  CrossEntropyNode(const Tensor& logits, NodeId id,
                   std::shared_ptr<const engine::cpu::storage::ClassIndices> t)
      : input(logits.storage), input_id(id), target(std::move(t)) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef input;
  NodeId input_id;
  std::shared_ptr<const engine::cpu::storage::ClassIndices> target;
};

// Cross-entropy with class probabilities (lhs: logits, rhs: probabilities) and the mean squared
// error (lhs: prediction, rhs: target): one fused kernel gives both gradients.
class CrossEntropyProbsNode final : public BackwardOp, BinaryOperands {
 public:
  using BinaryOperands::BinaryOperands;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};
class MseLossNode final : public BackwardOp, BinaryOperands {
 public:
  using BinaryOperands::BinaryOperands;
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;
};

// A cast between float types: the gradient is the incoming one cast back to the operand's element
// type (rounded once when that type is narrower).
class CastNode final : public BackwardOp {
 public:
  CastNode(const Tensor& a, NodeId id) : input_id(id), input_dtype(a.cpu().dtype()) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  NodeId input_id;
  engine::cpu::storage::DType input_dtype;
};

// Dropout: keeps the keep mask of the forward step and the scale of the kept elements; the
// gradient is the output gradient through the same mask and scale.
class DropoutNode final : public BackwardOp {
 public:
  DropoutNode(const Tensor&, NodeId id, StorageRef mask, float scale)
      : mask(std::move(mask)), input_id(id), scale(scale) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef mask;
  NodeId input_id;
  float scale;
};

// concatenate and stack: each part that requires gradients receives its slice of the output's
// gradient (along the joined axis; for stack with that axis left out).
class JoinNode final : public BackwardOp {
 public:
  struct Part {
    NodeId id;
    std::size_t start, len;
    bool needed;
  };
  JoinNode(std::vector<Part> parts, std::size_t axis, bool stacked)
      : parts(std::move(parts)), axis(axis), stacked(stacked) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  std::vector<Part> parts;
  std::size_t axis;
  bool stacked;
};

// triu and tril: the gradient masked like the forward step (and summed over the rows a one-axis
// operand was repeated into).
class TriangleNode final : public BackwardOp {
 public:
  TriangleNode(const Tensor& a, NodeId id, std::ptrdiff_t k, bool upper)
      : input_shape(a.cpu().shape()), input_id(id), k(k), upper(upper) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  Shape input_shape;
  NodeId input_id;
  std::ptrdiff_t k;
  bool upper;
};

// layer_norm: one node for the gradients of the input, weight and bias, from the input, the
// weight and the forward step's per-row mean and reciprocal deviation.
class LayerNormNode final : public BackwardOp {
 public:
  struct Ids {
    NodeId x, weight, bias;
    bool x_needed, weight_needed, bias_needed;
  };
  LayerNormNode(StorageRef x, StorageRef weight, Shape normalized, std::vector<float> stats,
                Ids ids)
      : x(std::move(x)),
        weight(std::move(weight)),
        normalized(std::move(normalized)),
        stats(std::move(stats)),
        ids(ids) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef x, weight;  // weight: empty when there is none
  Shape normalized;
  std::vector<float> stats;
  Ids ids;
};

// conv1d/conv2d: one node for the gradients of the input, weight and bias, from the input and
// the weight.
class ConvNode final : public BackwardOp {
 public:
  using Ids = LayerNormNode::Ids;
  ConvNode(StorageRef x, StorageRef weight, engine::cpu::storage::ConvParams params, Ids ids)
      : x(std::move(x)), weight(std::move(weight)), params(params), ids(ids) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  StorageRef x, weight;
  engine::cpu::storage::ConvParams params;
  Ids ids;
};

// max_pool1d/max_pool2d: the gradient goes to each window's first maximum.
class MaxPoolNode final : public BackwardOp {
 public:
  MaxPoolNode(NodeId id, Shape input_shape, std::size_t spatial, std::vector<std::uint32_t> argmax)
      : input_id(id),
        input_shape(std::move(input_shape)),
        spatial(spatial),
        argmax(std::move(argmax)) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  NodeId input_id;
  Shape input_shape;
  std::size_t spatial;
  std::vector<std::uint32_t> argmax;
};

// avg_pool1d/avg_pool2d: each output gradient spread evenly over its window.
class AvgPoolNode final : public BackwardOp {
 public:
  AvgPoolNode(NodeId id, Shape input_shape, engine::cpu::storage::PoolParams p)
      : input_id(id), input_shape(std::move(input_shape)), params(p) {}
  Status backward(AutogradContext& ctx, const CpuStorage& g) const override;

 private:
  NodeId input_id;
  Shape input_shape;
  engine::cpu::storage::PoolParams params;
};

}  // namespace norva::autograd::ops
