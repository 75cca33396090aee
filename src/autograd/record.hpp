// The recording procedure: the decision whether an operation records, then one exclusive access
// to the calling thread's tape that gives every operand an input id (its own node, or a fresh leaf
// for an operand without one) and appends the operation's node.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "autograd/grad_mode.hpp"
#include "autograd/graph.hpp"
#include "tensor/core/tensor.hpp"

namespace norva::autograd {

// Pushes one LeafNode (construction of a tensor that requires gradients).
Result<NodeRef> push_leaf();

namespace detail {
// Checks that no operand refers to a node of another tape generation, then assigns input ids.
Status input_ids(Tape& tape, std::initializer_list<const tensor::Tensor*> operands, NodeId* ids);
Status input_ids(Tape& tape, std::span<const tensor::Tensor* const> operands, NodeId* ids);
}  // namespace detail

// Whether an operation on these operands records a node: some operand requires gradients and
// recording is not switched off on the calling thread (Tensor.no_grad()). Every recording
// operation decides through this, inside record() below.
inline bool should_record(std::initializer_list<const tensor::Tensor*> operands) {
  for (const tensor::Tensor* t : operands)
    if (t->requires_grad) return !recording_paused();
  return false;
}

// Records the operation's node when should_record(operands) holds and returns its reference;
// returns no reference, touching nothing, when it does not (the result then does not require
// gradients). make(std::span<const NodeId> ids) builds the node. An operand whose node is stale
// fails before anything is pushed.
template <class Make>
Result<std::optional<NodeRef>> record(std::initializer_list<const tensor::Tensor*> operands,
                                      Make&& make) {
  if (!should_record(operands)) return std::nullopt;
  auto access = TapeAccess::exclusive();
  if (!access) return std::unexpected(std::move(access.error()));
  Tape& tape = **access;
  NodeId ids[2];
  if (auto ok = detail::input_ids(tape, operands, ids); !ok)
    return std::unexpected(std::move(ok.error()));
  NodeId id = tape.push_node(make(std::span<const NodeId>(ids, operands.size())));
  return std::optional<NodeRef>(NodeRef{id, tape.generation()});
}

// record() for any number of operands (the parts of a join, an operation with optional
// operands): the same decision and the same single access to the tape.
template <class Make>
Result<std::optional<NodeRef>> record_all(std::span<const tensor::Tensor* const> operands,
                                          Make&& make) {
  bool any = false;
  for (const tensor::Tensor* t : operands) any = any || t->requires_grad;
  if (!any || recording_paused()) return std::nullopt;
  auto access = TapeAccess::exclusive();
  if (!access) return std::unexpected(std::move(access.error()));
  Tape& tape = **access;
  std::vector<NodeId> ids(operands.size());
  if (auto ok = detail::input_ids(tape, operands, ids.data()); !ok)
    return std::unexpected(std::move(ok.error()));
  NodeId id = tape.push_node(make(std::span<const NodeId>(ids)));
  return std::optional<NodeRef>(NodeRef{id, tape.generation()});
}

}  // namespace norva::autograd
