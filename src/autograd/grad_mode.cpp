#include "autograd/grad_mode.hpp"

namespace norva::autograd {

namespace {
// Trivially destructible, so it stays usable while the thread's other state is torn down.
thread_local std::size_t t_pause_depth = 0;
}  // namespace

bool recording_paused() {
  return t_pause_depth != 0;
}

void pause_recording() {
  ++t_pause_depth;
}

bool resume_recording() {
  if (t_pause_depth == 0) return false;
  --t_pause_depth;
  return true;
}

std::size_t pause_depth() {
  return t_pause_depth;
}

}  // namespace norva::autograd
