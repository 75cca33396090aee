// Inner loops of the element-wise engine, compiled once per instruction-set level (baseline
// x86-64, AVX2+FMA+F16C, AVX-512) and chosen once per process from what the processor offers.
//
// Every loop handles one run of n elements; a and b step by sa and sb elements (0 for a
// broadcast value), the output by so. 16-bit element types are widened to binary32 in blocks,
// operated on once and rounded back to nearest even.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/cpu/elements.hpp"
#include "engine/cpu/unary.hpp"

namespace norva::engine::cpu::loops {

// Max and Min are NumPy's maximum and minimum: NaN propagates (the first operand's when both are
// NaN), and of two equal operands (-0 and +0 included) the second is the result.
enum class Arith : int { Add = 0, Sub, Mul, Div, Max, Min, kCount };
enum class Cmp : int { Eq = 0, Ne, Lt, Le, Gt, Ge, kCount };
enum class Logic : int { And = 0, Or, Xor, kCount };

// Element type index, matching DType codes.
constexpr int kF16 = 0, kBF16 = 1, kF32 = 2, kBool = 3;

using BinaryLoop = void (*)(const void* a, std::ptrdiff_t sa, const void* b, std::ptrdiff_t sb,
                            void* out, std::ptrdiff_t so, std::size_t n);
// out[i * so] = f(a[i * sa]) for one function f of engine/cpu/unary.hpp; `param` holds its
// numbers (UnaryParams says which).
using UnaryLoop = void (*)(const void* a, std::ptrdiff_t sa, void* out, std::ptrdiff_t so,
                           std::size_t n, UnaryParams param);
// One function's loops, by element type.
struct UnaryLoops {
  UnaryLoop by_type[3];  // [f16, bf16, f32]
};
// out[i * so] = c[i * sc] ? a[i * sa] : b[i * sb] for bytes c holding 0 or 1 and elements of one
// width (the element's encoding is copied, so every element type of that width shares the loop).
using SelectLoop = void (*)(const void* c, std::ptrdiff_t sc, const void* a, std::ptrdiff_t sa,
                            const void* b, std::ptrdiff_t sb, void* out, std::ptrdiff_t so,
                            std::size_t n);
using WidenLoop = void (*)(const std::uint16_t* in, float* out, std::size_t n);
using NarrowLoop = void (*)(const float* in, std::uint16_t* out, std::size_t n);
using Narrow64Loop = void (*)(const double* in, std::uint16_t* out, std::size_t n);

// Draws of the counter-based generator (random_impl.inc): n elements from the Philox4x32-10
// stream of `key`, starting at block `block` (16 blocks per 64 elements, whole groups).
// normal: z std + mean (a = mean, b = std); uniform: u (high - low) + low (a = low, b = high -
// low).
using RandomLoop = void (*)(std::uint64_t key, std::uint64_t block, float* out, std::size_t n,
                            float a, float b);
using RandomBitsLoop = void (*)(std::uint64_t key, std::uint64_t block, std::uint32_t* out,
                                std::size_t n);
// 1 where the element's word is below `threshold`, else 0.
using RandomMaskLoop = void (*)(std::uint64_t key, std::uint64_t block, std::uint8_t* out,
                                std::size_t n, std::uint32_t threshold);
// out[i] = x[i * sx] * (mask[i] ? scale : 0), out and mask contiguous (16-bit: rounded once).
using DropoutLoop = void (*)(const void* x, std::ptrdiff_t sx, const std::uint8_t* mask, void* out,
                             std::size_t n, float scale);
// Elements per group of the generator's layout: a draw reserves whole groups.
constexpr std::size_t kRandomGroup = 64;
constexpr std::size_t kRandomGroupBlocks = 16;

struct LoopTable {
  const char* isa;
  BinaryLoop arith[3][static_cast<int>(Arith::kCount)];  // [f16, bf16, f32][op]
  BinaryLoop cmp[4][static_cast<int>(Cmp::kCount)];      // [f16, bf16, f32, bool][op]
  BinaryLoop logic[static_cast<int>(Logic::kCount)];     // on Bool8
  UnaryLoops unary[kUnaryCount];                         // [UnaryFn], in its order
  WidenLoop widen[2];                                    // [f16, bf16] -> f32
  NarrowLoop narrow[2];                                  // f32 -> [f16, bf16]
  // As numpy.array(data, dtype=...) converts (NumPy's float16, ml_dtypes' bfloat16): rounded to
  // nearest even like `narrow` (binary64 once, directly), with those libraries' NaN rules.
  NarrowLoop narrow_numpy[2];      // f32 -> [f16, bf16]
  Narrow64Loop narrow64_numpy[2];  // f64 -> [f16, bf16]
  RandomLoop random_normal;
  RandomLoop random_uniform;
  RandomBitsLoop random_bits;
  RandomMaskLoop random_mask;
  DropoutLoop dropout[3];  // [f16, bf16, f32]
  SelectLoop select[3];            // by element width: [1, 2, 4 bytes]
};

// The table for this processor, selected on first use.
const LoopTable& table();

// Every table this processor can run (for tests that compare the levels with each other).
int available_tables(const LoopTable** out, int max);

// Whole-array conversions through the selected table.
inline void widen_f16(const std::uint16_t* in, float* out, std::size_t n) {
  table().widen[0](in, out, n);
}
inline void widen_bf16(const std::uint16_t* in, float* out, std::size_t n) {
  table().widen[1](in, out, n);
}
inline void narrow_f16(const float* in, std::uint16_t* out, std::size_t n) {
  table().narrow[0](in, out, n);
}
inline void narrow_bf16(const float* in, std::uint16_t* out, std::size_t n) {
  table().narrow[1](in, out, n);
}

// The same, for the 16-bit element type T (f16 or bf16) of a template.
template <class T>
void widen16(const std::uint16_t* in, float* out, std::size_t n) {
  static_assert(std::is_same_v<T, f16> || std::is_same_v<T, bf16>);
  table().widen[std::is_same_v<T, bf16>](in, out, n);
}
template <class T>
void narrow16(const float* in, std::uint16_t* out, std::size_t n) {
  static_assert(std::is_same_v<T, f16> || std::is_same_v<T, bf16>);
  table().narrow[std::is_same_v<T, bf16>](in, out, n);
}

}  // namespace norva::engine::cpu::loops
