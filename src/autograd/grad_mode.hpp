// Switching recording off on the calling thread (Tensor.no_grad()).
//
// Each thread keeps a depth counter. While it is above zero, operations on that thread record
// nothing, so their results do not require gradients; leaves made by the constructor are still
// registered. Scopes nest: each one raises the counter on entry and lowers it on exit, so leaving
// an inner scope keeps an outer one in force. Other threads are not affected.
#pragma once

#include <cstddef>

namespace norva::autograd {

// Whether recording is switched off on the calling thread.
bool recording_paused();

// Enters a scope without recording.
void pause_recording();

// Leaves the innermost scope; false (and no change) when the calling thread is in none.
bool resume_recording();

// The depth of nested scopes on the calling thread.
std::size_t pause_depth();

// A scope without recording for C++ callers: entered on construction, left on destruction.
class NoGradScope {
 public:
  NoGradScope() { pause_recording(); }
  ~NoGradScope() { resume_recording(); }
  NoGradScope(const NoGradScope&) = delete;
  NoGradScope& operator=(const NoGradScope&) = delete;
};

}  // namespace norva::autograd
