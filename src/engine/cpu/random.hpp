// The library's random number generator: one Philox4x32-10 stream per process.
//
// The state is a key (the seed) and the next free block of the stream. Every draw reserves the
// blocks it needs under a lock and computes its elements from them afterwards, outside the lock:
// two threads drawing at once get disjoint parts of the stream, and a draw's numbers depend only on
// the seed and on how many blocks the process drew before it. One state for the whole process (as
// PyTorch's and NumPy's default generators) rather than one per thread, so that seed() in the main
// thread fixes the numbers that layers created on any thread draw, and a program that draws on one
// thread repeats exactly after the same seed. A draw's elements do not depend on the instruction
// set (loops/random_impl.inc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace norva::engine::cpu::random {

// The seed a process starts with (a fixed one, so that a program that never seeds still repeats).
constexpr std::uint64_t kDefaultSeed = 0x3D0F5E8A1C2B4967ull;

// Where a draw's elements come from: the stream's key and its first block.
struct Draw {
  std::uint64_t key;
  std::uint64_t block;
};

// Restarts the stream: key `seed`, next block 0.
void seed(std::uint64_t seed);
// Reserves the blocks of n elements (whole groups of loops::kRandomGroup elements).
Draw reserve(std::size_t n);

}  // namespace norva::engine::cpu::random
