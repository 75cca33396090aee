// The DLPack exchange structures (ABI version 1), as the DLPack documentation defines them: a
// strided tensor description (DLTensor) and the two managed forms handed between libraries in a
// PyCapsule, the legacy DLManagedTensor (capsule name "dltensor") and DLManagedTensorVersioned
// ("dltensor_versioned"). A consumer renames the capsule to "used_dltensor" or
// "used_dltensor_versioned" when it takes ownership; it then calls the deleter once it no longer
// needs the memory. Only the members this library reads or writes are named.
#pragma once

#include <cstdint>

namespace norva::dlpack {

inline constexpr std::uint32_t kMajorVersion = 1;
inline constexpr std::uint32_t kMinorVersion = 0;

// Device types (DLDeviceType): only the CPU is used here.
inline constexpr std::int32_t kDLCPU = 1;

// Type codes (DLDataTypeCode).
inline constexpr std::uint8_t kDLInt = 0;
inline constexpr std::uint8_t kDLUInt = 1;
inline constexpr std::uint8_t kDLFloat = 2;
inline constexpr std::uint8_t kDLBfloat = 4;
inline constexpr std::uint8_t kDLComplex = 5;
inline constexpr std::uint8_t kDLBool = 6;

// Flags of DLManagedTensorVersioned.
inline constexpr std::uint64_t kFlagReadOnly = 1u << 0;
inline constexpr std::uint64_t kFlagIsCopied = 1u << 1;

inline constexpr const char* kCapsuleName = "dltensor";
inline constexpr const char* kUsedCapsuleName = "used_dltensor";
inline constexpr const char* kVersionedCapsuleName = "dltensor_versioned";
inline constexpr const char* kUsedVersionedCapsuleName = "used_dltensor_versioned";

struct DLPackVersion {
  std::uint32_t major;
  std::uint32_t minor;
};

struct DLDevice {
  std::int32_t device_type;
  std::int32_t device_id;
};

struct DLDataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  // In elements; null means row-major and compact.
  std::int64_t* strides;
  std::uint64_t byte_offset;
};

struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

// Its first three members keep their place in every later major version, so a consumer that
// cannot read a newer tensor can still call its deleter.
struct DLManagedTensorVersioned {
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersioned* self);
  std::uint64_t flags;
  DLTensor dl_tensor;
};

}  // namespace norva::dlpack
