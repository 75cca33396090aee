#include "engine/cpu/random.hpp"

#include <mutex>

#include "engine/cpu/loops/loops.hpp"

namespace norva::engine::cpu::random {

namespace {

struct State {
  std::mutex lock;
  std::uint64_t key = kDefaultSeed;
  std::uint64_t next = 0;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void seed(std::uint64_t seed) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.key = seed;
  s.next = 0;
}

Draw reserve(std::size_t n) {
  // Whole groups, so that every draw starts a group (the layout of loops/random_impl.inc).
  const std::uint64_t groups =
      (static_cast<std::uint64_t>(n) + loops::kRandomGroup - 1) / loops::kRandomGroup;
  State& s = state();
  std::lock_guard guard(s.lock);
  Draw d{s.key, s.next};
  // The stream has 2^64 blocks; a wrap would take centuries of drawing.
  s.next += groups * loops::kRandomGroupBlocks;
  return d;
}

}  // namespace norva::engine::cpu::random
