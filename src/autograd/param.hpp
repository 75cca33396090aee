// The gradient sink of a parameter: the one mutable companion of a tensor.
//
// A parameter (a tensor whose value an optimizer replaces between steps) owns a GradSink. When the
// parameter is read as an operand of a recording operation, the recording procedure looks up the
// sink's live leaf: a leaf on the calling thread's current tape is reused; otherwise a fresh
// ParamLeafNode holding the sink is pushed on that tape and becomes the live leaf. When a backward
// pass ends, every parameter leaf that received a gradient adds it into its sink, in binary32 and
// row-major order, so passes over several graphs (micro-batches, two losses) add up until an
// optimizer consumes the gradient or it is cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "autograd/graph.hpp"

namespace norva::autograd {

class GradSink {
 public:
  // Adds g (any float type and layout, the parameter's shape) into the gradient: converted to a
  // row-major binary32 array first.
  Status deposit(CpuStorage g);
  // A copy of the gradient, or nothing.
  std::optional<CpuStorage> grad() const;
  // Hands over the gradient, leaving the sink empty.
  std::optional<CpuStorage> take();
  // Puts back a gradient (row-major binary32), replacing any.
  void put(std::optional<CpuStorage> g);
  bool has_grad() const;
  void clear();
  // Runs f(float* data, std::size_t n) on the gradient under the sink's lock; false without one.
  template <class F>
  bool with_grad(F&& f) {
    std::lock_guard lock(mu_);
    if (!grad_) return false;
    auto* a = grad_->get_if<float>();
    f(a->data(), a->numel());
    return true;
  }

  // The id of the sink's live leaf on `tape`, pushing a fresh leaf when the sink has none there.
  // Fails when the live leaf is on another thread's tape that has not been cleared since.
  Result<NodeId> leaf_on(Tape& tape, const std::shared_ptr<GradSink>& self);
  // Whether the live leaf sits on another thread's current tape (the check leaf_on fails with).
  bool live_elsewhere(const Tape& tape) const;

 private:
  mutable std::mutex mu_;
  std::optional<CpuStorage> grad_;
  std::shared_ptr<const std::atomic<std::uint64_t>> leaf_tape_;
  std::uint64_t leaf_generation_ = 0;
  NodeId leaf_id_ = 0;
};

// The error for a parameter whose live leaf belongs to another thread's graph.
std::unexpected<Error> parameter_elsewhere_error();

// The leaf of a parameter on one tape: its gradient goes to the sink when the pass ends.
class ParamLeafNode final : public BackwardOp {
 public:
  explicit ParamLeafNode(std::shared_ptr<GradSink> sink) : sink_(std::move(sink)) {}
  Status backward(AutogradContext&, const CpuStorage&) const override { return {}; }
  GradSink* sink() const override { return sink_.get(); }

 private:
  std::shared_ptr<GradSink> sink_;
};

}  // namespace norva::autograd
