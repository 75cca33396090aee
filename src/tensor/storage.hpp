// DType, the element type of a tensor, and Storage, the immutable data of one tensor shared
// through atomically reference-counted handles.
//
// A Storage either owns its elements or is a view: its CpuStorage then borrows the elements of
// another storage (with its own shape, strides and first element) and the view holds a handle to
// that owner, so the owner's memory lives as long as any view of it. Storages never change after
// they are made (nothing writes into an existing one), so sharing elements is safe. A view always
// refers to the storage that owns the memory, never to an intermediate view, so a view of a view
// keeps one owner alive and chains do not grow.
//
// A borrowing CpuStorage exists only inside its view Storage: views are made by Storage::view
// alone, and Storage hands out its CpuStorage by const reference, which cannot be moved from;
// clone() of a view is an owned, dense copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "engine/cpu/storage/cpu_storage.hpp"

namespace norva::tensor {

using engine::cpu::storage::CpuStorage;
using engine::cpu::storage::DType;

class Storage;

// Shared handle to a Storage.
class StorageRef {
 public:
  StorageRef() = default;
  // Takes a freshly built storage (one reference).
  static StorageRef adopt(Storage* s) { return StorageRef(s); }
  static StorageRef make(CpuStorage&& cpu);
  StorageRef(const StorageRef& o);
  StorageRef(StorageRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StorageRef& operator=(StorageRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~StorageRef();
  const Storage& operator*() const { return *p_; }
  const Storage* operator->() const { return p_; }
  const Storage* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The elements for writing, when this handle is the only one to a storage that owns them: no
  // other tensor, view, array or graph can then see a change. nullptr otherwise. (An optimizer
  // updates a parameter's value in place this way instead of allocating a new one.)
  CpuStorage* exclusive();

 private:
  explicit StorageRef(Storage* p) : p_(p) {}
  Storage* p_ = nullptr;
};

// An immutable tensor payload. Created with one reference; released when the last StorageRef
// goes.
class Storage {
 public:
  explicit Storage(CpuStorage&& cpu) : cpu_(std::move(cpu)) {}
  const CpuStorage& cpu() const { return cpu_; }
  DType dtype() const { return cpu_.dtype(); }

  // A view of `base`'s elements: the element at index 0 of every axis of the view lies `offset`
  // elements (through base's own strides, already applied by the caller) from base's element at
  // index 0, and the view walks `shape` with `strides` from there. The caller guarantees that
  // every element of the view lies within base's elements (an index resolved against base's
  // shape, engine/cpu/index.hpp, or a layout of engine/cpu/shape_views.hpp). O(1): nothing is
  // copied.
  static StorageRef view(const StorageRef& base, std::ptrdiff_t offset, engine::cpu::Shape shape,
                         engine::cpu::Strides strides);
  // Whether this storage borrows another storage's elements.
  bool is_view() const { return static_cast<bool>(owner_); }
  // The storage that owns the elements (this storage itself unless it is a view).
  const Storage& owner() const { return owner_ ? *owner_ : *this; }

 private:
  friend class StorageRef;
  Storage(StorageRef owner, CpuStorage&& cpu) : owner_(std::move(owner)), cpu_(std::move(cpu)) {}
  mutable std::atomic<std::uint32_t> refs_{1};
  StorageRef owner_;  // empty for a storage that owns its elements
  CpuStorage cpu_;
};

inline StorageRef StorageRef::make(CpuStorage&& cpu) {
  return StorageRef(new Storage(std::move(cpu)));
}
inline CpuStorage* StorageRef::exclusive() {
  if (!p_ || p_->owner_ || p_->refs_.load(std::memory_order_acquire) != 1) return nullptr;
  return &p_->cpu_;
}
inline StorageRef::StorageRef(const StorageRef& o) : p_(o.p_) {
  if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}
inline StorageRef::~StorageRef() {
  if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

inline StorageRef Storage::view(const StorageRef& base, std::ptrdiff_t offset,
                                engine::cpu::Shape shape, engine::cpu::Strides strides) {
  StorageRef owner = base->owner_ ? base->owner_ : base;
  CpuStorage cpu = base->cpu_.borrow(offset, std::move(shape), std::move(strides));
  return StorageRef::adopt(new Storage(std::move(owner), std::move(cpu)));
}

}  // namespace norva::tensor
