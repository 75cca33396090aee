/*
 * Manages each parameter's gradient accumulator and the parameter's single live leaf on a thread's
 * tape. Recording calls live_elsewhere as a pre-check, then leaf_on, which reuses or pushes a
 * ParamLeafNode. Backward passes call deposit: the first deposit stores the gradient, and later
 * ones add into it element by element. Optimizers read the gradient through grad, take, put or
 * with_grad. All state sits behind mu_, so deposits from several threads are serialised.
 */
#include "autograd/param.hpp"

namespace norva::autograd {

namespace {

using engine::cpu::NdArray;
using engine::cpu::storage::DType;

// g as a row-major binary32 array: moved when it already is one, else converted and laid out.
CpuStorage row_major_f32(CpuStorage g) {
  if (g.dtype() != DType::F32) g = g.astype(DType::F32);
  const auto& a = *g.get_if<float>();
  // A borrowed view is copied even when it is row-major, because its elements belong to another
  // array.
  if (a.owns_data() && engine::cpu::is_row_major(a.shape(), a.strides())) return g;
  auto out = NdArray<float>::row_major(a.shape());
  if (a.numel())
    engine::cpu::copy_elements(a.shape(), a.data(), a.strides(), out.data(), out.strides(),
                               sizeof(float));
  return CpuStorage(std::move(out));
}

}  // namespace

std::unexpected<Error> parameter_elsewhere_error() {
  return runtime_error(
      "This parameter is part of another thread's graph (it was read there since that thread's "
      "last optimizer step or Tensor.clear_graph()). A parameter belongs to one thread's graph at "
      "a time: finish that thread's step (or call Tensor.clear_graph() on it) first, or use a "
      "copy of the model on each thread.");
}

Status GradSink::deposit(CpuStorage g) {
  CpuStorage f = row_major_f32(std::move(g));
  std::lock_guard lock(mu_);
  if (!grad_) {
    grad_.emplace(std::move(f));
    return {};
  }
  // Elements are added by flat index, which relies on both arrays being row-major binary32.
  if (grad_->numel() != f.numel())
    return internal_error("a parameter's gradient does not match the gradient it accumulates");
  float* dst = grad_->get_if<float>()->data();
  const float* src = f.get_if<float>()->data();
  for (std::size_t i = 0, n = f.numel(); i < n; ++i) dst[i] += src[i];
  return {};
}

std::optional<CpuStorage> GradSink::grad() const {
  std::lock_guard lock(mu_);
  if (!grad_) return std::nullopt;
  return grad_->clone();
}

std::optional<CpuStorage> GradSink::take() {
  std::lock_guard lock(mu_);
  return std::exchange(grad_, std::nullopt);
}

void GradSink::put(std::optional<CpuStorage> g) {
  std::lock_guard lock(mu_);
  grad_ = std::move(g);
}

bool GradSink::has_grad() const {
  std::lock_guard lock(mu_);
  return grad_.has_value();
}

void GradSink::clear() {
  std::lock_guard lock(mu_);
  grad_.reset();
}

bool GradSink::live_elsewhere(const Tape& tape) const {
  std::lock_guard lock(mu_);
  // The leaf is live elsewhere while the other tape's counter still equals the generation recorded
  // when the leaf was pushed.
  return leaf_tape_ && leaf_tape_ != tape.live_generation() &&
         leaf_tape_->load(std::memory_order_acquire) == leaf_generation_;
}

Result<NodeId> GradSink::leaf_on(Tape& tape, const std::shared_ptr<GradSink>& self) {
  std::lock_guard lock(mu_);
  // Reuse needs the same tape, the same generation and an id still below the tape size. A leaf
  // from a cleared generation is replaced below.
  if (leaf_tape_ == tape.live_generation() && leaf_generation_ == tape.generation() &&
      leaf_id_ < tape.size())
    return leaf_id_;
  if (leaf_tape_ && leaf_tape_ != tape.live_generation() &&
      leaf_tape_->load(std::memory_order_acquire) == leaf_generation_)
    return parameter_elsewhere_error();
  NodeId id = tape.push_node(std::make_unique<ParamLeafNode>(self));
  leaf_tape_ = tape.live_generation();
  leaf_generation_ = tape.generation();
  leaf_id_ = id;
  return id;
}

}  // namespace norva::autograd
