// PageArray<T>: a fixed-size array of T in one PageAlloc block, for the
// records of the query engine.  Allocate() builds n default-constructed
// elements in a zero-filled block, or leaves the array empty and returns
// false when the block cannot be had (the caller turns that into status 2).
// The array destroys its elements and releases the block when it goes.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <utility>

#include "common/page_alloc.h"

namespace velm {

template <class T>
class PageArray {
 public:
  PageArray() = default;
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;
  PageArray(PageArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageArray& operator=(PageArray&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~PageArray() { Release(); }

  // Replaces the contents by n default elements.  n == 0 gives an empty
  // array and succeeds.  REQUIRES: T is default-constructible.
  [[nodiscard]] bool Allocate(std::size_t n) {
    Release();
    if (n == 0) return true;
    void* block = PageAlloc(n * sizeof(T));
    if (block == nullptr) return false;
    data_ = static_cast<T*>(block);
    for (std::size_t i = 0; i < n; ++i) new (data_ + i) T{};
    size_ = n;
    return true;
  }

  void Release() {
    for (std::size_t i = size_; i > 0; --i) data_[i - 1].~T();
    PageFree(data_);
    data_ = nullptr;
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  std::span<T> span() const { return {data_, size_}; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velm
