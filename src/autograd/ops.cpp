#include "autograd/ops.hpp"

#include <algorithm>

#include "autograd/context.hpp"

namespace norva::autograd::ops {

namespace {

// Passes g (a result of the node's own computation) to `id`, summed down to `shape`.
Status pass(AutogradContext& ctx, NodeId id, Result<CpuStorage>&& g,
            std::span<const std::size_t> shape) {
  if (!g) return std::unexpected(std::move(g.error()));
  if (std::ranges::equal(g->shape(), shape)) return ctx.accumulate(id, std::move(*g));
  auto reduced = g->sum_to_shape(shape);
  if (!reduced) return std::unexpected(std::move(reduced.error()));
  return ctx.accumulate(id, std::move(*reduced));
}

// Passes a copy of the output gradient, summed down to `shape`.
Status pass_copy(AutogradContext& ctx, NodeId id, const CpuStorage& g,
                 std::span<const std::size_t> shape) {
  if (std::ranges::equal(g.shape(), shape)) return ctx.accumulate(id, g.clone());
  return pass(ctx, id, g.sum_to_shape(shape), shape);
}

// Passes the gradients of a two-operand kernel to the operands that need them.
Status pass_pair(AutogradContext& ctx, const BinaryOperands& n,
                 Result<engine::cpu::storage::StoragePair>&& grads) {
  if (!grads) return std::unexpected(std::move(grads.error()));
  if (n.lhs_needed)
    if (auto ok = pass(ctx, n.lhs_id, std::move(grads->first), n.lhs->cpu().shape()); !ok)
      return ok;
  if (n.rhs_needed) return pass(ctx, n.rhs_id, std::move(grads->second), n.rhs->cpu().shape());
  return {};
}

Status pass_lhs(AutogradContext& ctx, const BinaryOperands& n, Result<CpuStorage>&& g) {
  return pass(ctx, n.lhs_id, std::move(g), n.lhs->cpu().shape());
}
Status pass_rhs(AutogradContext& ctx, const BinaryOperands& n, Result<CpuStorage>&& g) {
  return pass(ctx, n.rhs_id, std::move(g), n.rhs->cpu().shape());
}

}  // namespace

Status AddNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  if (lhs_needed)
    if (auto ok = pass_copy(ctx, lhs_id, g, lhs_shape); !ok) return ok;
  if (rhs_needed) return pass_copy(ctx, rhs_id, g, rhs_shape);
  return {};
}

Status SubNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  if (lhs_needed)
    if (auto ok = pass_copy(ctx, lhs_id, g, lhs_shape); !ok) return ok;
  if (rhs_needed) return pass(ctx, rhs_id, g.scalar_mul(-1.0f), rhs_shape);
  return {};
}

// d(a*b) = (g*b, g*a); one side alone is the product kernel itself.
Status MulNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  if (!rhs_needed) return pass_lhs(ctx, *this, g.mul(rhs->cpu()));
  if (!lhs_needed) return pass_rhs(ctx, *this, g.mul(lhs->cpu()));
  return pass_pair(ctx, *this, lhs->cpu().backward_mul(g, rhs->cpu()));
}

// d(a/b) = (g/b, -g*a/(b*b)); the left side alone skips the right gradient's work.
Status DivNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  if (!rhs_needed) return pass_lhs(ctx, *this, lhs->cpu().backward_div_lhs(g, rhs->cpu()));
  return pass_pair(ctx, *this, lhs->cpu().backward_div(g, rhs->cpu()));
}

// d(A@B) = (g@Bᵀ, Aᵀ@g).
Status MatmulNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  using engine::cpu::storage::GradSide;
  if (!rhs_needed)
    return pass_lhs(ctx, *this, lhs->cpu().backward_matmul_side(g, rhs->cpu(), GradSide::Lhs));
  if (!lhs_needed)
    return pass_rhs(ctx, *this, lhs->cpu().backward_matmul_side(g, rhs->cpu(), GradSide::Rhs));
  return pass_pair(ctx, *this, lhs->cpu().backward_matmul(g, rhs->cpu()));
}

// d where(c, a, b) = (where(c, g, 0), where(c, 0, g)), each summed to its operand's shape.
Status WhereNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  if (lhs_needed)
    if (auto ok = pass(ctx, lhs_id, condition->cpu().where_grad(g, true), lhs_shape); !ok)
      return ok;
  if (rhs_needed) return pass(ctx, rhs_id, condition->cpu().where_grad(g, false), rhs_shape);
  return {};
}

// d maximum(a, b) = (g * share, g * (1 - share)), share 1, 0 or 1/2 (a tie); minimum likewise.
Status ExtremumNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass_pair(ctx, *this, lhs->cpu().backward_extremum(g, rhs->cpu(), which));
}

Status ScalarExtremumNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_scalar_extremum(g, scalar, which), g.shape());
}

// d clip(x) = g where lo <= x <= hi, 0 elsewhere.
Status ClipNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_clip(g, lo, hi), g.shape());
}

Status ScalarAddNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return ctx.accumulate(input_id, g.clone());
}

Status ScalarSubNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return ctx.accumulate(input_id, g.clone());
}

Status ScalarMulNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, g.scalar_mul(scalar), g.shape());
}

Status ScalarDivNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, g.scalar_div(scalar), g.shape());
}

Status UnaryNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  if (unary_info(fn).saved == engine::cpu::Saved::Nothing)
    return pass(ctx, input_id, g.backward_unary(fn, param, g), g.shape());
  if (!saved) return internal_error("a backward node lost the value its derivative needs");
  return pass(ctx, input_id, saved->cpu().backward_unary(fn, param, g), g.shape());
}

Status ReshapeNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, g.reshape(input_shape), input_shape);
}

Status PermuteNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  engine::cpu::AxisOrder inverse(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) inverse[order[i]] = i;
  return ctx.accumulate(input_id, g.permute(inverse));
}

Status BroadcastNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass_copy(ctx, input_id, g, input_shape);
}

Status SplitPieceNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  // The gradient itself stays in this node's slot, where the SplitNode reads it.
  return ctx.accumulate(split_id, engine::cpu::storage::visit(g, [](const auto& a) {
                          using T = typename std::remove_cvref_t<decltype(a)>::value_type;
                          return CpuStorage(engine::cpu::NdArray<T>::filled(Shape{}, T{}));
                        }));
}

Status SplitNode::backward(AutogradContext& ctx, const CpuStorage&) const {
  using engine::cpu::storage::DType;
  std::vector<const CpuStorage*> grads(pieces.size(), nullptr);
  for (std::size_t i = 0; i < pieces.size() && i < piece_ids.size(); ++i)
    grads[i] = ctx.peek(piece_ids[i]);
  // Non-empty pieces in order of their first position: ordered split points never overlap.
  bool overlap = false;
  std::size_t reached = 0;
  for (const auto& p : pieces) {
    if (p.end == p.begin) continue;
    if (p.begin < reached) overlap = true;
    reached = std::max(reached, p.end);
  }
  if (!overlap)
    return pass(ctx, input_id, CpuStorage::place_pieces(dtype, input_shape, axis, pieces, grads),
                input_shape);
  // Overlapping pieces: each gradient placed alone in binary32, summed, rounded once.
  std::optional<CpuStorage> sum;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!grads[i]) continue;
    CpuStorage wide = grads[i]->astype(DType::F32);
    const CpuStorage* one[] = {&wide};
    auto placed =
        CpuStorage::place_pieces(DType::F32, input_shape, axis, std::span(&pieces[i], 1), one);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!sum) {
      sum.emplace(std::move(*placed));
      continue;
    }
    auto next = sum->add(*placed);
    if (!next) return std::unexpected(std::move(next.error()));
    *sum = std::move(*next);
  }
  if (!sum) return {};
  return pass(ctx, input_id, sum->astype(dtype), input_shape);
}

// The gradient lands in the selected positions of zeros of the operand's shape.
Status IndexNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  auto plan = engine::cpu::resolve_index(input_shape, key);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return pass(ctx, input_id, g.index_backward(*plan, input_shape), input_shape);
}

// d sum(x) = g spread over the reduced axes; d mean(x) = that divided by the count.
Status SumNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, g.backward_sum(input_shape, axes, keepdims), input_shape);
}

Status MeanNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, g.backward_mean(input_shape, axes, keepdims), input_shape);
}

// d max(x) = g / ties at the elements equal to the maximum; min likewise.
Status MaxNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_max(g, axes, keepdims), input_shape);
}

Status MinNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_min(g, axes, keepdims), input_shape);
}

// d var(x) = g * 2 (x - mean) / (n - ddof); d std(x) = g * (x - mean) / ((n - ddof) std(x));
// d logsumexp(x) = g * softmax(x) = g * exp(x - logsumexp(x)).
Status VarNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_var(g, axes, keepdims, ddof), input_shape);
}

Status StdNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  if (!result) return internal_error("a backward node lost the value its derivative needs");
  return pass(ctx, input_id, input->cpu().backward_stddev(g, result->cpu(), axes, keepdims, ddof),
              input_shape);
}

Status LogSumExpNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_logsumexp(g, axes, keepdims), input_shape);
}

// d softmax(x) = y * (g - sum(g * y)); d log_softmax(x) = g - softmax(x) * sum(g).
Status SoftmaxNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_softmax(g, axis), input->cpu().shape());
}

Status LogSoftmaxNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_log_softmax(g, axis), input->cpu().shape());
}

// d cross_entropy(x, t) = (softmax(x) - onehot(t)) * g / rows, in one pass.
Status CrossEntropyNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, input->cpu().backward_cross_entropy(g, *target), input->cpu().shape());
}

// d cross_entropy(x, p) = ((softmax(x) * sum(p) - p) * g / rows, -log_softmax(x) * g / rows).
Status CrossEntropyProbsNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass_pair(ctx, *this, lhs->cpu().backward_cross_entropy(g, rhs->cpu()));
}

// d mse_loss(a, b) = (2 (a - b) g / n, -2 (a - b) g / n), summed to each operand's shape.
Status MseLossNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass_pair(ctx, *this, lhs->cpu().backward_mse_loss(g, rhs->cpu()));
}

Status CastNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return ctx.accumulate(input_id, g.astype(input_dtype));
}

Status DropoutNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, g.masked_scale(mask->cpu(), scale), g.shape());
}

Status JoinNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  for (const Part& p : parts) {
    if (!p.needed) continue;
    auto slice = g.slice_along(axis, p.start, p.len, stacked);
    if (!slice) return std::unexpected(std::move(slice.error()));
    if (auto ok = ctx.accumulate(p.id, std::move(*slice)); !ok) return ok;
  }
  return {};
}

Status TriangleNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  return pass(ctx, input_id, g.triangle(k, upper), input_shape);
}

// d layer_norm(x, w, b): one fused kernel over the rows gives the gradients asked for.
Status LayerNormNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  auto grads = x->cpu().backward_layer_norm(g, normalized, weight ? &weight->cpu() : nullptr, stats,
                                            ids.x_needed, ids.weight_needed, ids.bias_needed);
  if (!grads) return std::unexpected(std::move(grads.error()));
  if (grads->x)
    if (auto ok = ctx.accumulate(ids.x, std::move(*grads->x)); !ok) return ok;
  if (grads->weight)
    if (auto ok = ctx.accumulate(ids.weight, std::move(*grads->weight)); !ok) return ok;
  if (grads->bias) return ctx.accumulate(ids.bias, std::move(*grads->bias));
  return {};
}

// d conv(x, w, b): the gradients asked for, through one patch buffer.
Status ConvNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  auto grads = x->cpu().backward_conv(g, weight->cpu(), params, ids.x_needed, ids.weight_needed,
                                      ids.bias_needed);
  if (!grads) return std::unexpected(std::move(grads.error()));
  if (grads->x)
    if (auto ok = ctx.accumulate(ids.x, std::move(*grads->x)); !ok) return ok;
  if (grads->weight)
    if (auto ok = ctx.accumulate(ids.weight, std::move(*grads->weight)); !ok) return ok;
  if (grads->bias) return ctx.accumulate(ids.bias, std::move(*grads->bias));
  return {};
}

Status MaxPoolNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  auto d = g.max_pool_backward(input_shape, spatial, argmax);
  if (!d) return std::unexpected(std::move(d.error()));
  return ctx.accumulate(input_id, std::move(*d));
}

Status AvgPoolNode::backward(AutogradContext& ctx, const CpuStorage& g) const {
  auto d = g.avg_pool_backward(input_shape, params);
  if (!d) return std::unexpected(std::move(d.error()));
  return ctx.accumulate(input_id, std::move(*d));
}

}  // namespace norva::autograd::ops
