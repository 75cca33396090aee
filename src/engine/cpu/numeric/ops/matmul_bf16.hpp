// bfloat16 matrix products on the processor's bfloat16 units: AMX tiles (TDPBF16PS) or AVX-512
// bfloat16 dot products (VDPBF16PS), chosen once per process from what the processor and the
// operating system allow.
//
// The product of two bfloat16 values is exact in binary32, and both instructions add such products
// into binary32 accumulators with round-to-nearest-even, so their result is a binary32
// accumulation of the exact products like the widened path's. They differ from it only in
// treating subnormal inputs as zero and flushing subnormal results; a guard over the operands
// (matmul_bf16.cpp) admits only operands for which no subnormal can arise, nor any infinity or
// NaN, and everything else takes the widened path. The result is narrowed to bfloat16 once per
// element by the engine's own conversion.
#pragma once

#include <optional>

#include "engine/cpu/array.hpp"
#include "engine/cpu/elements.hpp"

namespace norva::engine::cpu::numeric::ops::bf16_units {

// Widened: no bfloat16 unit is used (both operands widened to binary32, one sgemm).
enum class Path : unsigned char { Widened = 0, AvxBf16 = 1, Amx = 2 };

// The path of this process: AMX where the processor has AMX-BF16 and the operating system grants
// the tile state, else AVX-512 BF16 where the processor has it, else Widened. Decided on first use.
Path selected_path();

// True when `path` can run in this process (Widened always can).
bool available(Path path);

// "widened", "avx512_bf16" or "amx".
const char* path_name(Path path);

// A · B with the batch broadcasting of the matrix product, on `path`. nullopt when the product is
// not for the bfloat16 units: `path` is Widened or not available, the shapes do not make a
// non-empty product (the widened path then reports the error or makes the empty result), the
// matrices are too small to gain from the units (unless `any_size`), or the operands fail the
// guard. The caller then computes the product on the widened path, which gives every such case
// exactly its usual result.
std::optional<NdArray<bf16>> try_matmul(const ArrayView<bf16>& a, const ArrayView<bf16>& b,
                                        Path path, bool any_size = false);

// The same product with its binary32 sums left unrounded (for tests of the units' accumulation).
std::optional<NdArray<float>> try_matmul_sums(const ArrayView<bf16>& a, const ArrayView<bf16>& b,
                                              Path path);

}  // namespace norva::engine::cpu::numeric::ops::bf16_units
