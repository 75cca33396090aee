// The n-dimensional array that holds a tensor's elements, and read/write views of it.
//
// An NdArray describes its elements with a shape (extents, outermost first) and strides (signed,
// in elements) from its data pointer, the element at index 0 of every axis. Most arrays own a
// 64-byte aligned buffer of exactly numel() elements and are dense: their elements form one
// gap-free block starting at the data pointer and their strides are those of some order of the
// axes. A borrowing array (the payload of a view: a basic index or a shape view such as a
// transpose or a broadcast, made only by tensor::Storage) walks elements that another array owns,
// with any strides: steps above 1, negative steps (the data pointer is then not the lowest
// address), 0 along a broadcast axis, and so on. Kernels therefore read every operand
// through its strides, or through one linear run only after checking dense().
//
// ArrayView and MutView borrow an array's elements with their own shape and strides (stride 0 on
// broadcast axes) and are valid only while the array lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "util/small_vec.hpp"

namespace norva::engine::cpu {

using Shape = SmallVec<std::size_t, 6>;
using Strides = SmallVec<std::ptrdiff_t, 6>;

// "[2, 3]"; the empty shape is "[]".
std::string shape_str(std::span<const std::size_t> shape);

// Product of the extents, or nullopt when the product of the non-zero extents overflows the
// signed machine word (the limit of a broadcast view).
std::optional<std::size_t> checked_numel(std::span<const std::size_t> shape);
// The element count of a shape: 0 when an extent is 0, otherwise the product of the extents; or
// nullopt when the product of the non-zero extents overflows the machine-size integer.
std::optional<std::size_t> element_count(std::span<const std::size_t> shape);
// The product of the extents, for shapes whose element count is known to fit (every array's):
// any extent 0 gives 0.
inline std::size_t numel(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t e : shape) n *= e;
  return n;
}

Strides row_major_strides(std::span<const std::size_t> shape);
Strides col_major_strides(std::span<const std::size_t> shape);
// Dense strides for `shape` that keep the memory order of the axes of `strides` (outermost: the
// largest magnitude; ties keep the axis order). Used for the fresh result of a one-operand
// operation on an operand that is not dense: row-major strides for any operand whose axes run in
// row-major order (a slice of a row-major array, reversed or stepped), column-major strides for
// one in column-major order.
Strides dense_strides_like(std::span<const std::size_t> shape,
                           std::span<const std::ptrdiff_t> strides);
// Contiguity tests that skip axes of extent 1; any extent 0 counts as contiguous.
bool is_row_major(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides);
bool is_col_major(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides);
// True when the elements fill exactly numel(shape) consecutive slots starting at the element at
// index 0 of every axis, in some order of the axes (so no stride of an axis of extent above 1 is
// negative or 0). Any extent 0 counts as dense.
bool is_dense_block(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides);

// Copies the elements of `src` (walked through its strides) into `dst` (through its strides), one
// element of `width` bytes each; both have `shape`.
void copy_elements(std::span<const std::size_t> shape, const void* src,
                   std::span<const std::ptrdiff_t> src_strides, void* dst,
                   std::span<const std::ptrdiff_t> dst_strides, std::size_t width);

// elements * width, or std::bad_alloc when that does not fit the address space.
inline std::size_t checked_bytes(std::size_t elements, std::size_t width) {
  std::size_t b;
  if (__builtin_mul_overflow(elements, width, &b)) throw std::bad_alloc();
  return b;
}

// Element memory. Up to kInline bytes live inside the Buffer itself (a one-element result then
// costs no allocation; moving such a Buffer moves its bytes, so pointers into a buffer are only
// kept while its array stays in place, as inside a Storage). Larger buffers are 64-byte aligned.
// Allocation failure throws std::bad_alloc, which the binding turns into MemoryError.
//
// A borrowed Buffer points at memory that another Buffer owns and never frees it; whoever makes
// one keeps the owner alive for as long as the borrowed Buffer lives.
class Buffer {
 public:
  static constexpr std::size_t kAlign = 64;
  static constexpr std::size_t kInline = 32;
  static constexpr std::size_t kSmall = 256;
  Buffer() : p_(inline_) {}
  explicit Buffer(std::size_t bytes);
  static Buffer borrowed(void* p) {
    Buffer b;
    b.p_ = p;  // bytes_ stays 0: see is_borrowed()
    return b;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept { take(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~Buffer() { release(); }
  void* get() const { return p_; }
  // Bytes owned (0 for a borrowed Buffer).
  std::size_t bytes() const { return bytes_; }
  // An owned buffer either lives inline or holds more than kInline bytes, so an outside pointer
  // with no bytes marks a borrowed one.
  bool is_borrowed() const { return p_ != inline_ && bytes_ == 0; }

 private:
  void take(Buffer& o) {
    bytes_ = std::exchange(o.bytes_, 0);
    if (o.p_ == o.inline_) {
      std::memcpy(inline_, o.inline_, kInline);
      p_ = inline_;
    } else {
      p_ = std::exchange(o.p_, o.inline_);
    }
  }
  void release() {
    if (p_ == inline_ || is_borrowed()) return;
    if (bytes_ > kSmall)
      release_large(p_, bytes_);
    else
      std::free(p_);
    p_ = inline_;
  }
  static void release_large(void* p, std::size_t bytes);
  void* p_;
  std::size_t bytes_ = 0;
  alignas(16) unsigned char inline_[kInline];
};

template <class T>
struct ArrayView {
  const T* data = nullptr;  // element at index 0 of every axis
  Shape shape;
  Strides strides;
  std::size_t ndim() const { return shape.size(); }
};

template <class T>
struct MutView {
  T* data = nullptr;
  Shape shape;
  Strides strides;
  std::size_t ndim() const { return shape.size(); }
  operator ArrayView<T>() const { return ArrayView<T>{data, shape, strides}; }
};

namespace storage {
class CpuStorage;
}

template <class T>
class NdArray {
 public:
  using value_type = T;
  NdArray() : NdArray(Shape{}, Strides{}) {}
  // A new array of the given shape and strides (dense, non-negative strides); elements are left
  // uninitialised.
  // A shape whose element count overflows the machine word throws std::bad_alloc.
  NdArray(Shape shape, Strides strides)
      : buf_(checked_bytes(counted(shape), sizeof(T))),
        shape_(std::move(shape)),
        strides_(std::move(strides)) {}
  static NdArray row_major(Shape shape) {
    Strides s = row_major_strides(shape);
    return NdArray(std::move(shape), std::move(s));
  }
  static NdArray col_major(Shape shape) {
    Strides s = col_major_strides(shape);
    return NdArray(std::move(shape), std::move(s));
  }
  static NdArray filled(Shape shape, T value) {
    NdArray a = row_major(std::move(shape));
    T* p = a.data();
    for (std::size_t i = 0, n = a.numel(); i < n; ++i) p[i] = value;
    return a;
  }
  // An owned, dense copy: a dense array keeps its memory order and strides (one block copy);
  // any other gets dense strides in its own axis order (dense_strides_like).
  NdArray clone() const {
    std::size_t n = numel();
    if (dense()) {
      NdArray a(shape_, strides_);
      if (n) std::memcpy(a.data(), data(), n * sizeof(T));
      return a;
    }
    NdArray a(shape_, dense_strides_like(shape_, strides_));
    if (n) copy_elements(shape_, data(), strides_, a.data(), a.strides(), sizeof(T));
    return a;
  }

  T* data() { return static_cast<T*>(buf_.get()); }
  const T* data() const { return static_cast<const T*>(buf_.get()); }
  const Shape& shape() const { return shape_; }
  const Strides& strides() const { return strides_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t numel() const { return cpu::numel(shape_); }
  // Whether the array owns its elements (false for the payload of a view).
  bool owns_data() const { return !buf_.is_borrowed(); }
  // Whether the elements are one gap-free block starting at data() (is_dense_block): every owned
  // array is; a view with elements may be (an empty view is not taken as one, so that results
  // made from it get the all-zero strides of every empty array).
  bool dense() const { return owns_data() || (numel() && is_dense_block(shape_, strides_)); }

  ArrayView<T> view() const { return ArrayView<T>{data(), shape_, strides_}; }
  MutView<T> mut_view() { return MutView<T>{data(), shape_, strides_}; }

  // Replaces the shape and strides of the same buffer (reshape of a row-major copy, permute).
  void set_layout(Shape shape, Strides strides) {
    shape_ = std::move(shape);
    strides_ = std::move(strides);
  }

 private:
  static std::size_t counted(std::span<const std::size_t> shape) {
    auto n = element_count(shape);
    if (!n) throw std::bad_alloc();
    return *n;
  }

  // Views are made by the storage layer only (CpuStorage::borrow), which keeps the owner alive.
  friend class storage::CpuStorage;
  NdArray(Buffer buf, Shape shape, Strides strides)
      : buf_(std::move(buf)), shape_(std::move(shape)), strides_(std::move(strides)) {}
  static NdArray borrow(const T* data, Shape shape, Strides strides) {
    return NdArray(Buffer::borrowed(const_cast<T*>(data)), std::move(shape), std::move(strides));
  }

  Buffer buf_;
  Shape shape_;
  Strides strides_;
};

}  // namespace norva::engine::cpu
