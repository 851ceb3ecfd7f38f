// PagePtr<T>: an object that lives in its own PageAlloc block.  The block
// comes back zero-filled; the object is constructed in it, and the deleter
// destroys the object and releases the block with PageFree.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "common/page_alloc.h"

namespace velm {

template <class T>
struct PageObjectDeleter {
  void operator()(T* p) const {
    p->~T();
    PageFree(p);
  }
};

template <class T>
using PagePtr = std::unique_ptr<T, PageObjectDeleter<T>>;

// Returns the new object, or nullptr when the allocation failed.
template <class T, class... Args>
PagePtr<T> PageNew(Args&&... args) {
  void* block = PageAlloc(sizeof(T));
  if (block == nullptr) return nullptr;
  // Aggregates are brace-initialised: not every compiler accepts the
  // parenthesised form for them.
  if constexpr (std::is_constructible_v<T, Args&&...>) {
    return PagePtr<T>(new (block) T(std::forward<Args>(args)...));
  } else {
    return PagePtr<T>(new (block) T{std::forward<Args>(args)...});
  }
}

}  // namespace velm
