// Inner loops of the reductions and of the row-wise functions (softmax and the losses), compiled
// once per instruction-set level like the element-wise loops (loops.hpp) and used at the level
// the element-wise table selected.
//
// Every loop handles one run of n elements stepping by s elements (s may be negative or 0).
// 16-bit elements are widened to binary32 first; all arithmetic is binary32. The order of the
// additions is fixed by the source, never by the vector width, so every level gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norva::engine::cpu::loops {

// The sum of a run: pairwise over halves down to leaves of kSumLeaf elements, each leaf summed in
// kSumLanes interleaved partial sums that are then added in a fixed tree. The empty sum is -0.0,
// the identity of binary32 addition, so that a sum of negative zeros stays -0.0.
constexpr std::size_t kSumLanes = 32;
constexpr std::size_t kSumLeaf = 1024;

// Keys that order binary32 values as integers: -inf < ... < -0 < +0 < ... < +inf, with every NaN
// mapped to the end that wins (kNanKeyMax for a maximum, kNanKeyMin for a minimum), so a maximum or
// minimum of keys propagates NaN and does not depend on the order of the elements. A key decodes
// back to its value with key_to_f32 (the NaN keys decode to quiet NaNs).
constexpr std::int32_t kNanKeyMax = 0x7FFFFFFF;
constexpr std::int32_t kNanKeyMin = -0x7FFFFFFF - 1;

inline std::int32_t f32_key(std::uint32_t bits) {
  auto sign = static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
  return static_cast<std::int32_t>(bits ^ (sign & 0x7FFFFFFFu));
}
inline std::uint32_t key_to_f32_bits(std::int32_t key) {
  auto u = static_cast<std::uint32_t>(key);
  auto sign = static_cast<std::uint32_t>(key >> 31);
  return u ^ (sign & 0x7FFFFFFFu);
}

// sum of widen(x[i * s]) for i < n.
using SumLoop = float (*)(const void* x, std::ptrdiff_t s, std::size_t n);
// acc[i] += widen(x[i * s]) for i < n.
using AccumulateLoop = void (*)(float* acc, const void* x, std::ptrdiff_t s, std::size_t n);
// The largest (or smallest) key of a run, starting from `init`.
using KeyLoop = std::int32_t (*)(const void* x, std::ptrdiff_t s, std::size_t n, std::int32_t init);
// acc[i] = max(acc[i], key(x[i * s])) (or min).
using KeyAccumulateLoop = void (*)(std::int32_t* acc, const void* x, std::ptrdiff_t s,
                                   std::size_t n);
// out[i] = exp(x[i] - shift) for a dense binary32 run; returns the pairwise sum of out. out may be
// x itself.
using ExpShiftLoop = float (*)(const float* x, float shift, float* out, std::size_t n);
// out[i] = exp(x[i] - shift) in binary64 for a dense binary32 run whose elements are at most
// `shift` (a row and its maximum: x - shift is exact in binary64 and at most 0); returns their sum,
// in one fixed order of binary64 additions at every level.
using ExpShift64Loop = double (*)(const float* x, float shift, double* out, std::size_t n);

enum class Extremum : int { Max = 0, Min = 1 };

// The first position of the extreme element, as numpy.argmax and numpy.argmin find it: NaN beats
// every number (the first NaN wins) and -0 equals +0. A run updates *key and *index only where one
// of its elements lies strictly beyond *key (an element at run position i has index first + i), so
// runs given in order keep the first position of the extreme. The initial key is kArgKeyInit.
constexpr std::int32_t kArgKeyInit[2] = {-0x7FFFFFFF - 1, 0x7FFFFFFF};  // [max, min]
using ArgLoop = void (*)(const void* x, std::ptrdiff_t s, std::size_t n, std::int64_t first,
                         std::int32_t* key, std::int64_t* index);
// Per element i of a row: where x[i * s] lies strictly beyond key[i], key[i] takes its key and
// index[i] becomes `position`.
using ArgAccumulateLoop = void (*)(std::int32_t* key, std::int64_t* index, const void* x,
                                   std::ptrdiff_t s, std::size_t n, std::int64_t position);

// The sums of d = widen(x[i * s]) - m and of d * d over a run, pairwise as SumLoop (for the
// variance, around a mean m). The deviations and their sums are binary64: the difference of two
// binary32 values is exact there and the squares lose nothing, so the variance keeps its accuracy
// even for data whose mean is large against their spread.
struct Centered {
  double d;
  double d2;
};
using CenteredLoop = Centered (*)(const void* x, std::ptrdiff_t s, std::size_t n, float m);
// Per element i of a row: d = widen(x[i * s]) - m[i] (binary64); acc_d[i] += d, acc_d2[i] += d * d.
using CenteredAccumulateLoop = void (*)(double* acc_d, double* acc_d2, const void* x,
                                        std::ptrdiff_t s, std::size_t n, const float* m);

struct ReduceTable {
  const char* isa;
  SumLoop sum[3];                // [f16, bf16, f32]
  AccumulateLoop accumulate[3];  // [f16, bf16, f32]
  KeyLoop key[3][2];             // [f16, bf16, f32][max, min]
  KeyAccumulateLoop key_accumulate[3][2];
  ExpShiftLoop exp_shift;
  ExpShift64Loop exp_shift64;
  ArgLoop arg[3][2];  // [f16, bf16, f32][max, min]
  ArgAccumulateLoop arg_accumulate[3][2];
  CenteredLoop centered[3];
  CenteredAccumulateLoop centered_accumulate[3];
};

// The table of the level that loops::table() selected.
const ReduceTable& reduce_table();

// The table of the named level ("base", "avx2", "avx512"), or nullptr when the level is not built
// or this processor cannot run it.
const ReduceTable* reduce_table_for(const char* isa);

}  // namespace norva::engine::cpu::loops
