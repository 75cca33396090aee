#include "autograd/record.hpp"

namespace norva::autograd {

Result<NodeRef> push_leaf() {
  auto access = TapeAccess::exclusive();
  if (!access) return std::unexpected(std::move(access.error()));
  Tape& tape = **access;
  NodeId id = tape.push_node(std::make_unique<LeafNode>());
  return NodeRef{id, tape.generation()};
}

namespace detail {
Status input_ids(Tape& tape, std::span<const tensor::Tensor* const> operands, NodeId* ids) {
  for (const tensor::Tensor* t : operands) {
    if (t->node && (t->node->generation != tape.generation() || t->node->id >= tape.size()))
      return tensor::stale_graph_error();
    if (t->sink && t->requires_grad && t->sink->live_elsewhere(tape))
      return parameter_elsewhere_error();
  }
  std::size_t i = 0;
  for (const tensor::Tensor* t : operands) {
    if (t->node) {
      ids[i++] = t->node->id;
    } else if (t->sink && t->requires_grad) {
      // A parameter joins the graph through its own leaf, which carries the gradient to it.
      auto id = t->sink->leaf_on(tape, t->sink);
      if (!id) return std::unexpected(std::move(id.error()));
      ids[i++] = *id;
    } else {
      ids[i++] = tape.push_node(std::make_unique<LeafNode>());
    }
  }
  return {};
}
// The fixed-arity form: the same walk, so operands of every arity are checked and joined alike.
Status input_ids(Tape& tape, std::initializer_list<const tensor::Tensor*> operands, NodeId* ids) {
  return input_ids(tape, std::span<const tensor::Tensor* const>(operands.begin(), operands.size()),
                   ids);
}
}  // namespace detail

}  // namespace norva::autograd
