#include "engine/cpu/numeric/ops/matmul_bf16.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <immintrin.h>

#include "engine/cpu/numeric/ops/mod.hpp"

namespace norva::engine::cpu::numeric::ops::bf16_units {

namespace {

using Index = std::ptrdiff_t;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// The guard.
//
// Both units treat subnormal inputs as zero and flush subnormal results (sums included) to zero;
// otherwise they add exact binary32 products with round-to-nearest-even. The hardware path is
// taken only when none of that can change a value:
//
//   (a) no element of either operand is subnormal, infinite or NaN;
//   (b) e_a + e_b >= -112, where e_a and e_b are the binary exponents of the smallest non-zero
//       magnitudes in A and in B (an operand without a non-zero element makes every product
//       zero and passes);
//   (c) E_a + E_b + bit_width(k) <= 125 and k < 2^23, where E_a and E_b are the exponents of the
//       largest magnitudes.
//
// Why (b) excludes subnormals, in whatever order and association a unit adds. Let
// u = 2^(e_a + e_b - 14).
//   1. A bfloat16 value has 8 significant bits: a non-zero element x of A, of exponent
//      e(x) >= e_a, is an integer multiple of 2^(e(x) - 7) and so of 2^(e_a - 7); the elements
//      of B are multiples of 2^(e_b - 7). Every product, and every exact sum of products, is an
//      integer multiple of u.
//   2. Rounding to binary32 keeps that. Let x be a multiple of u, r its rounding, and q the
//      spacing of binary32 numbers around r (a power of two). If q <= u, x is a multiple of q and
//      so representable: r = x. If q > u, r is a multiple of q and so of u. By induction over
//      the additions, every partial sum the unit forms is a multiple of u, whatever the order.
//   3. A non-zero multiple of u has magnitude >= u >= 2^-126 by (b), the smallest normal binary32
//      magnitude. No product, partial sum or result is subnormal, so no flush changes a value;
//      and (a) leaves no subnormal input to be read as zero.
// Why (c) excludes overflow: every |product| is below T = 2^(E_a + E_b + 2). A rounded sum of j
// products has magnitude at most j·T·(1 + 2^-24)^(j-1) < 2·k·T for j <= k < 2^23, and
// 2·k·T < 2^(bit_width(k) + 1)·T <= 2^128. So every partial sum is finite, and with (a) no
// infinity or NaN arises on either path: the results differ from the widened path's only by the
// order of the binary32 additions, which is the GEMM kernel's choice on either path.
// Zeros: every accumulator starts at +0, and a round-to-nearest sum is -0 only when both addends
// are -0, so a zero result is +0 on every path, as sgemm's is.
//
// The order of the additions, measured on this project's Xeon (AMX-BF16, AVX512-BF16) against
// exact rational arithmetic: 65,000 random tile dot products (1 to 32 terms plus an accumulator,
// exponents spread over 2^±40) and 512,000 VDPBF16PS lanes. VDPBF16PS adds, in
// each lane, the odd element's product and then the even element's, each with one rounding, as
// Intel documents it. TDPBF16PS does not follow its documented sequence: for each output element
// it sums the products of the even k (0, 2, ..., 30) of the tile in order, and those of the odd
// k in order, each addition rounded to nearest even, then adds the two sums, rounded, and adds
// that to the accumulator, rounded. Both are binary32 accumulations with rounding to nearest
// even; the argument above holds for any such order.
//
// The two values checked per operand come from one pass over it, made while packing it:
// the minimum of (|x| encoding - 1) as unsigned 16-bit (zero wraps to the largest value, so the
// minimum is that of the non-zero magnitudes) and the maximum of |x| encoding.

struct Range {
  u16 min_m1 = 0xFFFF;  // smallest non-zero |x| encoding minus one; 0xFFFF when all are zero
  u16 max_abs = 0;      // largest |x| encoding
};

inline void note(Range& r, u16 x) {
  u16 a = static_cast<u16>(x & 0x7FFFu);
  u16 m1 = static_cast<u16>(a - 1u);
  if (m1 < r.min_m1) r.min_m1 = m1;
  if (a > r.max_abs) r.max_abs = a;
}

inline void merge(Range& into, const Range& r) {
  if (r.min_m1 < into.min_m1) into.min_m1 = r.min_m1;
  if (r.max_abs > into.max_abs) into.max_abs = r.max_abs;
}

constexpr std::size_t kMaxDepth = std::size_t{1} << 23;

bool guard_passes(const Range& ra, const Range& rb, std::size_t k) {
  if (k == 0 || k >= kMaxDepth) return false;
  if (ra.max_abs >= 0x7F80u || rb.max_abs >= 0x7F80u) return false;  // infinity or NaN
  if (ra.min_m1 == 0xFFFFu || rb.min_m1 == 0xFFFFu) return true;      // an operand of zeros
  const unsigned min_a = ra.min_m1 + 1u, min_b = rb.min_m1 + 1u;
  if (min_a < 0x80u || min_b < 0x80u) return false;  // subnormal
  // Biased exponents: e = E - 127.
  const int ea = static_cast<int>(min_a >> 7) - 127, eb = static_cast<int>(min_b >> 7) - 127;
  if (ea + eb < -112) return false;
  const int big_a = static_cast<int>(ra.max_abs >> 7) - 127;
  const int big_b = static_cast<int>(rb.max_abs >> 7) - 127;
  return big_a + big_b + static_cast<int>(std::bit_width(k)) <= 125;
}

// ---------------------------------------------------------------------------------------------
// Packed operands.
//
// Both operands are copied into 16 x 32 tiles of bfloat16 (1 KiB each), zero-padded to whole
// tiles. A tile of A holds 16 rows by 32 consecutive k. A tile of B holds 16 rows of k pairs: row
// p holds, for 16 consecutive columns n, the pairs (B[2p][n], B[2p + 1][n]) as the bfloat16 units
// read them. The packing reads the operands through their own strides, whatever they are
// (transposed, sliced, negative), and records the guard's range on the way.

constexpr std::size_t kRows = 16;   // rows of a tile (of A or C; k pairs of B)
constexpr std::size_t kDepth = 32;  // k per tile
constexpr std::size_t kTile = kRows * kDepth;

struct Panels {
  std::size_t mt, nt, ks;  // tiles of rows of C, tiles of columns of C, tiles along k
};

inline std::size_t tiles(std::size_t extent, std::size_t per) {
  return (extent + per - 1) / per;
}

#define NORVA_BF16_VEC __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#define NORVA_BF16_AMX \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,amx-tile,amx-bf16")))

struct VecRange {
  __m512i min_m1, max_abs;
};

NORVA_BF16_VEC inline VecRange vec_range_init() {
  return {_mm512_set1_epi16(-1), _mm512_setzero_si512()};
}

NORVA_BF16_VEC inline void vec_note(VecRange& r, __m512i x) {
  const __m512i a = _mm512_and_si512(x, _mm512_set1_epi16(0x7FFF));
  r.min_m1 = _mm512_min_epu16(r.min_m1, _mm512_sub_epi16(a, _mm512_set1_epi16(1)));
  r.max_abs = _mm512_max_epu16(r.max_abs, a);
}

NORVA_BF16_VEC inline void vec_finish(const VecRange& v, Range& r) {
  alignas(64) u16 lo[32], hi[32];
  _mm512_store_si512(lo, v.min_m1);
  _mm512_store_si512(hi, v.max_abs);
  for (int i = 0; i < 32; ++i) {
    if (lo[i] < r.min_m1) r.min_m1 = lo[i];
    if (hi[i] > r.max_abs) r.max_abs = hi[i];
  }
}

// Output: the binary32 sums of a block, narrowed to bfloat16 into the result. Under the guard
// every sum is finite and not subnormal; there VCVTNE2PS2BF16 rounds exactly as the engine's
// narrowing does (to nearest, ties to even; it differs only for subnormal inputs, which it reads
// as zero, and NaN payloads).
struct Out {
  u16* data;         // element (0, 0) of this product's result
  std::size_t m, n;  // its extents; the row step is n
  float* sums;       // when not null: the binary32 sums go here instead, unrounded (for tests)
};

NORVA_BF16_VEC inline void narrow_row(const float* src, u16* dst, std::size_t cols) {
  if (cols == 32) {
    const __m512bh h = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(src + 16), _mm512_loadu_ps(src));
    _mm512_storeu_si512(dst, reinterpret_cast<__m512i>(h));
    return;
  }
  const __mmask32 mask = (__mmask32{1} << cols) - 1;
  const __m512 lo = _mm512_maskz_loadu_ps(static_cast<__mmask16>(mask), src);
  const __m512 hi = _mm512_maskz_loadu_ps(static_cast<__mmask16>(mask >> 16), src + 16);
  const __m512bh h = _mm512_cvtne2ps_pbh(hi, lo);
  _mm512_mask_storeu_epi16(dst, mask, reinterpret_cast<__m512i>(h));
}

// Rows [row, row + rows) and columns [col, col + 32) of a product, held as binary32 in `block`
// (row step 32), into the result (only the part inside it).
NORVA_BF16_VEC inline void narrow_block(const float* block, const Out& out, std::size_t row,
                                        std::size_t rows, std::size_t col) {
  if (row >= out.m || col >= out.n) return;
  const std::size_t r_end = row + rows < out.m ? rows : out.m - row;
  const std::size_t cols = out.n - col < 32 ? out.n - col : 32;
  for (std::size_t r = 0; r < r_end; ++r) {
    if (out.sums)
      std::memcpy(out.sums + (row + r) * out.n + col, block + r * 32, cols * sizeof(float));
    else
      narrow_row(block + r * 32, out.data + (row + r) * out.n + col, cols);
  }
}

// A (m x k, steps rs and cs) into tiles: tile (r, s) at dst + (r * ks + s) * kTile, its row i
// holding A[16r + i][32s .. 32s + 31].
NORVA_BF16_VEC void pack_a(const u16* a, std::size_t m, std::size_t k, Index rs, Index cs,
                           const Panels& p, u16* dst, Range& range) {
  const std::size_t rows = p.mt * kRows;
  if (cs == 1 || k == 1) {
    VecRange v = vec_range_init();
    for (std::size_t i = 0; i < rows; ++i) {
      u16* row = dst + (i / kRows) * p.ks * kTile + (i % kRows) * kDepth;
      if (i >= m) {
        for (std::size_t s = 0; s < p.ks; ++s, row += kTile)
          _mm512_storeu_si512(row, _mm512_setzero_si512());
        continue;
      }
      const u16* src = a + static_cast<Index>(i) * rs;
      for (std::size_t s = 0; s < p.ks; ++s, row += kTile) {
        const std::size_t left = k - s * kDepth;
        const __mmask32 mask = left >= 32 ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
        const __m512i x = _mm512_maskz_loadu_epi16(mask, src + s * kDepth);
        vec_note(v, x);
        _mm512_storeu_si512(row, x);
      }
    }
    vec_finish(v, range);
    return;
  }
  // Any other layout, element by element.
  std::memset(dst, 0, p.mt * p.ks * kTile * sizeof(u16));
  Range r;
  for (std::size_t i = 0; i < m; ++i) {
    u16* row = dst + (i / kRows) * p.ks * kTile + (i % kRows) * kDepth;
    const u16* src = a + static_cast<Index>(i) * rs;
    for (std::size_t j = 0; j < k; ++j) {
      const u16 x = src[static_cast<Index>(j) * cs];
      note(r, x);
      row[(j / kDepth) * kTile + j % kDepth] = x;
    }
  }
  merge(range, r);
}

// B (k x n, steps rs and cs) into tiles of k pairs: tile (c, s) at dst + (c * ks + s) * kTile,
// its row q holding (B[32s + 2q][16c + j], B[32s + 2q + 1][16c + j]) for j = 0 .. 15.
NORVA_BF16_VEC void pack_b(const u16* b, std::size_t k, std::size_t n, Index rs, Index cs,
                           const Panels& p, u16* dst, Range& range) {
  if (cs == 1 || n == 1) {
    VecRange v = vec_range_init();
    const std::size_t pairs = p.ks * kRows;
    for (std::size_t q = 0; q < pairs; ++q) {
      const std::size_t k0 = 2 * q;
      // Rows past the end are never formed as pointers.
      const u16* r0 = k0 < k ? b + static_cast<Index>(k0) * rs : b;
      const u16* r1 = k0 + 1 < k ? r0 + rs : b;
      u16* out = dst + (q / kRows) * kTile + (q % kRows) * kDepth;
      for (std::size_t c = 0; c < p.nt; ++c, out += p.ks * kTile) {
        const std::size_t left = n - c * kRows;
        const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1u);
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        if (k0 < k) lo = _mm256_maskz_loadu_epi16(mask, r0 + c * kRows);
        if (k0 + 1 < k) hi = _mm256_maskz_loadu_epi16(mask, r1 + c * kRows);
        const __m512i both = _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(lo), hi, 1);
        vec_note(v, both);
        // The zero-masking forms with every lane selected are the plain instructions; the
        // unmasked intrinsics draw a false uninitialised-value warning from GCC 12.
        const __m512i pair = _mm512_or_si512(
            _mm512_maskz_cvtepu16_epi32(0xFFFF, lo),
            _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, hi), 16));
        _mm512_storeu_si512(out, pair);
      }
    }
    vec_finish(v, range);
    return;
  }
  std::memset(dst, 0, p.nt * p.ks * kTile * sizeof(u16));
  Range r;
  for (std::size_t j = 0; j < n; ++j) {
    u16* col = dst + (j / kRows) * p.ks * kTile + (j % kRows) * 2;
    const u16* src = b + static_cast<Index>(j) * cs;
    for (std::size_t i = 0; i < k; ++i) {
      const u16 x = src[static_cast<Index>(i) * rs];
      note(r, x);
      const std::size_t q = i / 2;
      col[(q / kRows) * kTile + (q % kRows) * kDepth + (i & 1)] = x;
    }
  }
  merge(range, r);
}

// ---------------------------------------------------------------------------------------------
// The AMX kernel. Tiles 0-3 accumulate a 32 x 32 block of C, tiles 4-5 hold two tiles of A,
// 6-7 two tiles of B; each step along k makes four tile products. Blocks at the edges use the
// tiles they need. Results go to a binary32 array (row step ldc), narrowed later in one pass.

struct TileConfig {
  u8 palette;
  u8 start_row;
  u8 reserved[14];
  u16 colsb[16];
  u8 rows[16];
};

// The tile instructions, written out: GCC's intrinsics declare no memory access for the tile
// loads and stores and only eight bytes for the configuration, which lets the compiler drop or
// move the stores they depend on. Operands are in AT&T order (sources first).
#define NORVA_TILE_LOAD(t, base, stride)                                         \
  __asm__ volatile("tileloadd (%0,%1,1), %%tmm" #t ::"r"(base), "r"(stride) : "memory")
#define NORVA_TILE_STORE(t, base, stride)                                        \
  __asm__ volatile("tilestored %%tmm" #t ", (%0,%1,1)" ::"r"(base), "r"(stride) : "memory")
#define NORVA_TILE_DP(c, a, b) __asm__ volatile("tdpbf16ps %%tmm" #b ", %%tmm" #a ", %%tmm" #c ::)
#define NORVA_TILE_ZERO(t) __asm__ volatile("tilezero %%tmm" #t ::)

NORVA_BF16_AMX void amx_begin() {
  TileConfig cfg{};
  cfg.palette = 1;
  for (int t = 0; t < 8; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = kRows;
  }
  __asm__ volatile("ldtilecfg %0" ::"m"(cfg));
}

NORVA_BF16_AMX void amx_end() {
  __asm__ volatile("tilerelease" ::);
}

// One 32 x 32 block of C (R2: two row tiles, C2: two column tiles) over `steps` steps along k:
// started from zero (first) or from the sums in `block` (32 x 32 binary32), left in `block`.
// Loads and products interleave so that each product waits for one load. `panel` is the
// distance between the two row tiles of A and between the two column tiles of B.
template <bool R2, bool C2>
NORVA_BF16_AMX __attribute__((always_inline)) inline void amx_block(const u16* a0, const u16* b0,
                                                                   std::size_t panel,
                                                                   std::size_t steps, bool first,
                                                                   float* block) {
  const u16* a1 = a0 + panel;
  const u16* b1 = b0 + panel;
  const long row_bytes = 64;
  const long ld = 32 * sizeof(float);
  char* c0 = reinterpret_cast<char*>(block);
  char* c1 = reinterpret_cast<char*>(block + kRows);
  const std::size_t down = kRows * 32 * sizeof(float);
  if (first) {
    NORVA_TILE_ZERO(0);
    if constexpr (C2) NORVA_TILE_ZERO(1);
    if constexpr (R2) NORVA_TILE_ZERO(2);
    if constexpr (R2 && C2) NORVA_TILE_ZERO(3);
  } else {
    NORVA_TILE_LOAD(0, c0, ld);
    if constexpr (C2) NORVA_TILE_LOAD(1, c1, ld);
    if constexpr (R2) NORVA_TILE_LOAD(2, c0 + down, ld);
    if constexpr (R2 && C2) NORVA_TILE_LOAD(3, c1 + down, ld);
  }
  for (std::size_t s = 0; s < steps; ++s) {
    const std::size_t off = s * kTile;
    NORVA_TILE_LOAD(4, a0 + off, row_bytes);
    NORVA_TILE_LOAD(6, b0 + off, row_bytes);
    NORVA_TILE_DP(0, 4, 6);
    if constexpr (C2) {
      NORVA_TILE_LOAD(7, b1 + off, row_bytes);
      NORVA_TILE_DP(1, 4, 7);
    }
    if constexpr (R2) {
      NORVA_TILE_LOAD(5, a1 + off, row_bytes);
      NORVA_TILE_DP(2, 5, 6);
      if constexpr (C2) NORVA_TILE_DP(3, 5, 7);
    }
  }
  NORVA_TILE_STORE(0, c0, ld);
  if constexpr (C2) NORVA_TILE_STORE(1, c1, ld);
  if constexpr (R2) NORVA_TILE_STORE(2, c0 + down, ld);
  if constexpr (R2 && C2) NORVA_TILE_STORE(3, c1 + down, ld);
}

// Blocking. Each two-tile column panel of B is walked in pieces of kSteps steps along k (16 KiB,
// held in the first-level cache), and each piece serves all row blocks of a pass of kPassRows
// rows before the next piece comes; the binary32 sums of the pass wait in a 32 KiB buffer between
// pieces. Every tile product then reads one of its two operands from the first-level cache.
constexpr std::size_t kSteps = 8;
constexpr std::size_t kPassTiles = 16;  // row tiles per pass (256 rows)

// The sums of a pass of rows, narrowed into the result: all 32-column blocks of the pass.
NORVA_BF16_VEC void narrow_pass(const float* sums, const Out& out, std::size_t i0,
                                std::size_t i1, std::size_t jt) {
  for (std::size_t it = i0; it < i1; it += 2)
    narrow_block(sums + (it - i0) * kRows * 32, out, it * kRows, 2 * kRows, jt * kRows);
}

// The whole product into `out`. `sums` holds two passes (2 x kPassTiles x 16 x 32 binary32):
// one pass is narrowed while the tile products of the next run, so that the narrowing does not
// wait for tile stores just issued.
NORVA_BF16_AMX void amx_product(const u16* pa, const u16* pb, const Panels& p, const Out& out,
                                float* sums) {
  constexpr std::size_t kPass = kPassTiles * kRows * 32;
  const std::size_t panel = p.ks * kTile;
  struct Pending {
    const float* sums = nullptr;
    std::size_t i0 = 0, i1 = 0, jt = 0;
  } pending;
  int buf = 0;
  for (std::size_t i0 = 0; i0 < p.mt; i0 += kPassTiles) {
    const std::size_t i1 = i0 + kPassTiles < p.mt ? i0 + kPassTiles : p.mt;
    for (std::size_t jt = 0; jt < p.nt; jt += 2, buf ^= 1) {
      float* pass = sums + buf * kPass;
      const bool c2 = jt + 1 < p.nt;
      for (std::size_t k0 = 0; k0 < p.ks; k0 += kSteps) {
        const std::size_t steps = p.ks - k0 < kSteps ? p.ks - k0 : kSteps;
        const u16* b0 = pb + jt * panel + k0 * kTile;
        for (std::size_t it = i0; it < i1; it += 2) {
          const bool r2 = it + 1 < i1;
          const u16* a0 = pa + it * panel + k0 * kTile;
          float* block = pass + (it - i0) * kRows * 32;
          const bool first = k0 == 0;
          if (r2 && c2)
            amx_block<true, true>(a0, b0, panel, steps, first, block);
          else if (r2)
            amx_block<true, false>(a0, b0, panel, steps, first, block);
          else if (c2)
            amx_block<false, true>(a0, b0, panel, steps, first, block);
          else
            amx_block<false, false>(a0, b0, panel, steps, first, block);
        }
        if (k0 == 0 && pending.sums) {
          narrow_pass(pending.sums, out, pending.i0, pending.i1, pending.jt);
          pending.sums = nullptr;
        }
      }
      pending = Pending{pass, i0, i1, jt};
    }
  }
  if (pending.sums) narrow_pass(pending.sums, out, pending.i0, pending.i1, pending.jt);
}

// ---------------------------------------------------------------------------------------------
// The AVX-512 BF16 kernel: 8 rows by 32 columns of C in 16 registers; each k pair of a row is
// broadcast and multiplied with a row of two B tiles.

template <int R, bool C2>
NORVA_BF16_VEC __attribute__((always_inline)) inline void avx_block(const u16* a, const u16* b0,
                                                                   std::size_t ks, float* block) {
  __m512 acc[R][2];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
  const u16* b1 = b0 + ks * kTile;
  for (std::size_t s = 0; s < ks; ++s) {
    const u16* as = a + s * kTile;
    const u16* bs0 = b0 + s * kTile;
    const u16* bs1 = b1 + s * kTile;
    for (std::size_t q = 0; q < kRows; ++q) {
      const __m512bh bv0 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(bs0 + q * kDepth));
      __m512bh bv1 = bv0;
      if constexpr (C2) bv1 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(bs1 + q * kDepth));
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        u32 pair;
        std::memcpy(&pair, as + r * kDepth + 2 * q, sizeof pair);
        const __m512bh av =
            reinterpret_cast<__m512bh>(_mm512_set1_epi32(static_cast<int>(pair)));
        acc[r][0] = _mm512_dpbf16_ps(acc[r][0], av, bv0);
        if constexpr (C2) acc[r][1] = _mm512_dpbf16_ps(acc[r][1], av, bv1);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm512_storeu_ps(block + r * 32, acc[r][0]);
    if constexpr (C2) _mm512_storeu_ps(block + r * 32 + kRows, acc[r][1]);
  }
}

NORVA_BF16_VEC void avx_product(const u16* pa, const u16* pb, const Panels& p, const Out& out) {
  alignas(64) float block[8 * 32];
  const std::size_t panel = p.ks * kTile;
  for (std::size_t jt = 0; jt < p.nt; jt += 2) {
    const bool c2 = jt + 1 < p.nt;
    const u16* b0 = pb + jt * panel;
    for (std::size_t row = 0; row < out.m; row += 8) {
      const u16* a = pa + (row / kRows) * panel + (row % kRows) * kDepth;
      if (c2)
        avx_block<8, true>(a, b0, p.ks, block);
      else
        avx_block<8, false>(a, b0, p.ks, block);
      narrow_block(block, out, row, 8, jt * kRows);
    }
  }
}

#undef NORVA_TILE_LOAD
#undef NORVA_TILE_STORE
#undef NORVA_TILE_DP
#undef NORVA_TILE_ZERO
#undef NORVA_BF16_VEC
#undef NORVA_BF16_AMX

// ---------------------------------------------------------------------------------------------
// Detection.

constexpr long kArchReqXcompPerm = 0x1023;
constexpr long kXfeatureXtiledata = 18;

bool has_avx512_bf16() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bf16");
}

// AMX needs the processor's tile instructions, the operating system's support for the tile state
// (XCR0 bits 17 and 18), and, on Linux, the process's request for that state, made once.
bool amx_permitted() {
  if (!__builtin_cpu_supports("amx-tile") || !__builtin_cpu_supports("amx-bf16")) return false;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  constexpr unsigned kTileState = (1u << 17) | (1u << 18);
  if ((lo & kTileState) != kTileState) return false;
  return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
}

Path detect() {
  if (!has_avx512_bf16()) return Path::Widened;
  return amx_permitted() ? Path::Amx : Path::AvxBf16;
}

// ---------------------------------------------------------------------------------------------
// Batches.

// The matrices of an operand [batch..., r, c], each packed once, in row-major order of its own
// batch index.
struct PackedOperand {
  Buffer data;
  std::size_t panel = 0;  // elements per matrix
  Shape batch;            // the operand's own batch extents
};

template <class Pack>
bool pack_all(const ArrayView<bf16>& v, std::size_t panel, PackedOperand& out, Range& range,
              Pack&& pack) {
  const std::size_t nd = v.ndim();
  out.batch = Shape(v.shape.data(), nd - 2);
  const std::size_t count = numel(out.batch);
  std::size_t elems;
  if (__builtin_mul_overflow(count, panel, &elems)) return false;
  out.panel = panel;
  out.data = Buffer(checked_bytes(elems, sizeof(u16)));
  u16* dst = static_cast<u16*>(out.data.get());
  const auto* base = reinterpret_cast<const u16*>(v.data);
  SmallVec<std::size_t, 6> idx(nd - 2, 0);
  for (std::size_t i = 0; i < count; ++i) {
    Index off = 0;
    for (std::size_t ax = 0; ax + 2 < nd; ++ax) off += static_cast<Index>(idx[ax]) * v.strides[ax];
    pack(base + off, dst + i * panel, range);
    for (std::size_t ax = nd - 2; ax-- > 0;) {
      if (++idx[ax] < v.shape[ax]) break;
      idx[ax] = 0;
    }
  }
  return true;
}

// The element offsets (in matrices) of an operand's packed matrix for each step of the output
// batch axes: 0 on broadcast axes.
Strides slot_steps(const Shape& own, const Shape& batch) {
  Strides steps(batch.size(), 0);
  const std::size_t lead = batch.size() - own.size();
  Index acc = 1;
  for (std::size_t i = own.size(); i-- > 0;) {
    steps[lead + i] = own[i] == batch[lead + i] && own[i] != 1 ? acc : 0;
    acc *= static_cast<Index>(own[i]);
  }
  return steps;
}

}  // namespace

Path selected_path() {
  static const Path path = detect();
  return path;
}

bool available(Path path) {
  switch (path) {
    case Path::Widened:
      return true;
    case Path::AvxBf16:
      return selected_path() != Path::Widened;
    case Path::Amx:
      return selected_path() == Path::Amx;
  }
  return false;
}

const char* path_name(Path path) {
  switch (path) {
    case Path::Widened:
      return "widened";
    case Path::AvxBf16:
      return "avx512_bf16";
    case Path::Amx:
      return "amx";
  }
  return "?";
}

namespace {

// Products that the widened path's small-matrix register kernel takes (at most 32 columns and
// 16384 multiply-adds per matrix, the limits in matmul.cpp) stay there: packing for the units
// costs more than they save on such matrices (measured: batches of 8x8 to 24x24 products take 1.2
// to 8 times as long on the units). Every larger product goes to sgemm on the widened path, one
// call per matrix, and there the units are ahead (a batch of 32x32 products: about half the time).
constexpr std::size_t kSmallWork = 16384;
constexpr std::size_t kSmallColumns = 32;

template <class T>
std::optional<NdArray<T>> product(const ArrayView<bf16>& a, const ArrayView<bf16>& b, Path path,
                                  bool any_size) {
  if (path == Path::Widened || !available(path)) return std::nullopt;
  const std::size_t na = a.ndim(), nb = b.ndim();
  if (na < 2 || nb < 2) return std::nullopt;
  const std::size_t m = a.shape[na - 2], k = a.shape[na - 1], n = b.shape[nb - 1];
  if (b.shape[nb - 2] != k || m == 0 || n == 0 || k == 0 || k >= kMaxDepth) return std::nullopt;
  std::size_t work;
  if (!any_size && n <= kSmallColumns && !__builtin_mul_overflow(m, n, &work) &&
      !__builtin_mul_overflow(work, k, &work) && work <= kSmallWork)
    return std::nullopt;
  auto batch = broadcast_shapes(std::span<const std::size_t>(a.shape.data(), na - 2),
                                std::span<const std::size_t>(b.shape.data(), nb - 2));
  if (!batch) return std::nullopt;
  Shape out_shape = *batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  auto total = checked_numel(out_shape);
  if (!total || *total == 0) return std::nullopt;
  // Broadcast views the widened path refuses (their element count overflows) stay its errors.
  for (auto [r, c] : {std::pair{m, k}, std::pair{k, n}}) {
    Shape s = *batch;
    s.push_back(r);
    s.push_back(c);
    if (!checked_numel(s)) return std::nullopt;
  }

  const Panels p{tiles(m, kRows), tiles(n, kRows), tiles(k, kDepth)};
  const Index a_rs = a.strides[na - 2], a_cs = a.strides[na - 1];
  const Index b_rs = b.strides[nb - 2], b_cs = b.strides[nb - 1];
  PackedOperand pa, pb;
  Range ra, rb;
  if (!pack_all(a, p.mt * p.ks * kTile, pa, ra, [&](const u16* src, u16* dst, Range& r) {
        pack_a(src, m, k, a_rs, a_cs, p, dst, r);
      }))
    return std::nullopt;
  if (!pack_all(b, p.nt * p.ks * kTile, pb, rb, [&](const u16* src, u16* dst, Range& r) {
        pack_b(src, k, n, b_rs, b_cs, p, dst, r);
      }))
    return std::nullopt;
  if (!guard_passes(ra, rb, k)) return std::nullopt;

  NdArray<T> out = NdArray<T>::row_major(out_shape);
  u16* out_bits = nullptr;
  float* out_sums = nullptr;
  if constexpr (std::is_same_v<T, float>)
    out_sums = out.data();
  else
    out_bits = reinterpret_cast<u16*>(out.data());

  const Strides sa = slot_steps(pa.batch, *batch), sb = slot_steps(pb.batch, *batch);
  const std::size_t count = numel(*batch);
  const auto* packed_a = static_cast<const u16*>(pa.data.get());
  const auto* packed_b = static_cast<const u16*>(pb.data.get());
  const bool amx = path == Path::Amx;
  Buffer pass_sums(amx ? checked_bytes(2 * kPassTiles * kRows * 32, sizeof(float)) : 0);
  if (amx) amx_begin();
  SmallVec<std::size_t, 6> idx(batch->size(), 0);
  for (std::size_t e = 0; e < count; ++e) {
    Index slot_a = 0, slot_b = 0;
    for (std::size_t ax = 0; ax < idx.size(); ++ax) {
      slot_a += static_cast<Index>(idx[ax]) * sa[ax];
      slot_b += static_cast<Index>(idx[ax]) * sb[ax];
    }
    const u16* ma = packed_a + static_cast<std::size_t>(slot_a) * pa.panel;
    const u16* mb = packed_b + static_cast<std::size_t>(slot_b) * pb.panel;
    const Out o{out_bits ? out_bits + e * m * n : nullptr, m, n,
                out_sums ? out_sums + e * m * n : nullptr};
    if (amx)
      amx_product(ma, mb, p, o, static_cast<float*>(pass_sums.get()));
    else
      avx_product(ma, mb, p, o);
    for (std::size_t ax = idx.size(); ax-- > 0;) {
      if (++idx[ax] < (*batch)[ax]) break;
      idx[ax] = 0;
    }
  }
  if (amx) amx_end();
  return out;
}

}  // namespace

std::optional<NdArray<bf16>> try_matmul(const ArrayView<bf16>& a, const ArrayView<bf16>& b,
                                        Path path, bool any_size) {
  return product<bf16>(a, b, path, any_size);
}

std::optional<NdArray<float>> try_matmul_sums(const ArrayView<bf16>& a, const ArrayView<bf16>& b,
                                              Path path) {
  return product<float>(a, b, path, true);
}

}  // namespace norva::engine::cpu::numeric::ops::bf16_units
