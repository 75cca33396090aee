// Random storages and dropout: element-type checks and dispatch to the loop table.
#include <algorithm>

#include "engine/cpu/loops/loops.hpp"
#include "engine/cpu/storage/dispatch.hpp"
#include "engine/cpu/walk.hpp"

namespace norva::engine::cpu::storage {

namespace {

using loops::kRandomGroup;
using loops::kRandomGroupBlocks;

// Elements converted through a binary32 buffer at a time: whole groups of the generator's layout.
constexpr std::size_t kChunk = 64 * kRandomGroup;

// A row-major storage of `shape` and `dtype` filled by loop(key, block, out, n, a, b).
Result<CpuStorage> draw_floats(std::span<const std::size_t> shape, DType dtype, random::Draw d,
                               loops::RandomLoop loop, float a, float b, const char* op) {
  Shape s(shape.data(), shape.size());
  switch (dtype) {
    // binary32 is written straight into the result, in a single call over every element.
    case DType::F32: {
      NdArray<float> out = NdArray<float>::row_major(std::move(s));
      loop(d.key, d.block, out.data(), out.numel(), a, b);
      return CpuStorage(std::move(out));
    }
    case DType::F16:
    case DType::BF16: {
      auto fill = [&](auto out) -> Result<CpuStorage> {
        using T = typename decltype(out)::value_type;
        // Both 16-bit types are handed to narrow16 as raw 16-bit words, with T choosing the
        // conversion.
        auto* dst = reinterpret_cast<std::uint16_t*>(out.data());
        // One chunk of binary32 values lives on the stack, so the 16-bit types need no buffer the
        // size of the whole tensor.
        alignas(64) float buf[kChunk];
        const std::size_t n = out.numel();
        for (std::size_t start = 0; start < n; start += kChunk) {
          const std::size_t len = std::min(kChunk, n - start);
          // start is a multiple of kChunk, which is 64 groups, so start / kRandomGroup is exact.
          // The block counter skips kRandomGroupBlocks for each group already drawn; the second
          // chunk, for example, starts 64 * kRandomGroupBlocks blocks past d.block.
          loop(d.key, d.block + start / kRandomGroup * kRandomGroupBlocks, buf, len, a, b);
          loops::narrow16<T>(buf, dst + start, len);
        }
        return CpuStorage(std::move(out));
      };
      if (dtype == DType::F16) return fill(NdArray<f16>::row_major(std::move(s)));
      return fill(NdArray<bf16>::row_major(std::move(s)));
    }
    // Bool breaks out of the switch and falls through to the type error below.
    case DType::Bool:
      break;
  }
  return type_error(std::string("Tensor Dtype not supported for this operation: ") + op);
}

}  // namespace

Result<CpuStorage> CpuStorage::random_normal(std::span<const std::size_t> shape, DType dtype,
                                             random::Draw d, float mean, float stddev) {
  return draw_floats(shape, dtype, d, loops::table().random_normal, mean, stddev, "normal");
}

Result<CpuStorage> CpuStorage::random_uniform(std::span<const std::size_t> shape, DType dtype,
                                              random::Draw d, float low, float high) {
  // The loop takes a start and a width, not two bounds: low = -1 and high = 3 pass a = -1 and b =
  // 4.
  return draw_floats(shape, dtype, d, loops::table().random_uniform, low, high - low, "uniform");
}

CpuStorage CpuStorage::random_mask(std::span<const std::size_t> shape, random::Draw d,
                                   std::uint32_t threshold) {
  // The mask is always row-major Bool8, and no failure is reported: the threshold goes unchanged
  // to the mask loop.
  NdArray<Bool8> out = NdArray<Bool8>::row_major(Shape(shape.data(), shape.size()));
  loops::table().random_mask(d.key, d.block, reinterpret_cast<std::uint8_t*>(out.data()),
                             out.numel(), threshold);
  return CpuStorage(std::move(out));
}

Result<CpuStorage> CpuStorage::masked_scale(const CpuStorage& mask, float scale) const {
  const NdArray<Bool8>* m = mask.get_if<Bool8>();
  // The mask must be Bool8, of this operand's shape, and row-major in its strides.
  if (!m || !(mask.shape() == shape()) || !is_row_major(m->shape(), m->strides()))
    return internal_error("dropout mask does not match its operand");
  return visit(*this, [&](const auto& x) -> Result<CpuStorage> {
    using T = typename std::remove_cvref_t<decltype(x)>::value_type;
    if constexpr (is_float_v<T>) {
      NdArray<T> out = NdArray<T>::row_major(x.shape());
      // The dropout loop is picked from the table by this element type's dtype code.
      loops::DropoutLoop loop = loops::table().dropout[static_cast<int>(DTypeOf<T>::value)];
      // The output leads the plan: its row-major order is the mask's.
      auto plan = make_plan<3>(x.shape(), {out.strides(), x.strides(), m->strides()});
      run_plan<3>(
          plan,
          {reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(const_cast<T*>(x.data())),
           reinterpret_cast<char*>(const_cast<Bool8*>(m->data()))},
          {sizeof(T), sizeof(T), sizeof(Bool8)},
          [&](const std::array<char*, 3>& p, const std::array<std::ptrdiff_t, 3>& st,
              std::size_t n) {
            // The loop reads the input at p[1] with stride st[1] and the mask bytes at p[2], and
            // writes n scaled elements to p[0].
            loop(p[1], st[1], reinterpret_cast<const std::uint8_t*>(p[2]), p[0], n, scale);
          });
      return CpuStorage(std::move(out));
    } else {
      // A Bool operand cannot be scaled, so it is refused as a type error.
      return type_error("Tensor Dtype not supported for this operation: dropout");
    }
  });
}

}  // namespace norva::engine::cpu::storage
