// Conversion of a storage to another element type.
#include "engine/cpu/numeric/ops/cast.hpp"
#include "engine/cpu/storage/dispatch.hpp"

namespace norva::engine::cpu::storage {

CpuStorage CpuStorage::astype(DType to) const {
  return visit(*this, [to](const auto& a) -> CpuStorage {
    using numeric::ops::cast;
    // Bool and any value outside the enum leave the switch and take the Bool8 cast after it.
    switch (to) {
      case DType::F16:
        return CpuStorage(cast<f16>(a));
      case DType::BF16:
        return CpuStorage(cast<bf16>(a));
      case DType::F32:
        return CpuStorage(cast<float>(a));
      case DType::Bool:
        break;
    }
    return CpuStorage(cast<Bool8>(a));
  });
}

}  // namespace norva::engine::cpu::storage
