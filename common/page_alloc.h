// PageAlloc / PageFree: the allocator of every dynamic block of both
// programs.  A block comes back filled with zero bytes, and callers rely on
// that.  A size of 0 yields none (nullptr) without asking the system.  There
// is no reallocation: a block that must grow is replaced.
//
// Every caller turns a failed allocation into status 2 (kNoMemory).  So that
// each of those paths can be tested, AllocFailureSwitch makes the N-th
// allocation from now fail.
//
// PageBlock is the RAII owner of one block; use it wherever a block must be
// released on every path.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace velm {

// Whether this build runs under AddressSanitizer (GCC announces it with
// __SANITIZE_ADDRESS__, clang only through __has_feature).  Memory our own
// pools hand out again would hide lifetimes and bounds from it, so under it
// they take every piece straight from the system.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELM_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELM_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// REQUIRES: nothing.  Returns a zero-filled block of at least `size` bytes,
// or nullptr when size is 0 or the system has no memory left.
[[nodiscard]] void* PageAlloc(std::size_t size);

// Releases a block from PageAlloc.  nullptr is accepted and ignored.
void PageFree(void* block);

// Asks the system to back the whole pages inside [p, p + size) with memory
// at once, in one call, so that the first writes to a large fresh block take
// no page fault per page.  A hint: where the system cannot, nothing happens
// and it returns false.
bool PopulateForWrite(void* p, std::size_t size);

// Test-only fault injection.  After Arm(n), allocations 1..n-1 succeed, the
// n-th (and, with `sticky`, every later one) fails.  Disarm() restores normal
// behaviour.  `count()` tells how many allocations were requested since the
// last Arm/Reset, which lets a test walk every failure point of an operation.
class AllocFailureSwitch {
 public:
  static void Arm(long n, bool sticky = false);
  static void Disarm();
  static long count();
};

struct PageDeleter {
  void operator()(void* p) const { PageFree(p); }
};

// Owner of one zero-filled block of `size` bytes.
class PageBlock {
 public:
  PageBlock() = default;
  // Allocates; check ok() afterwards (size 0 gives an empty, not-ok block).
  explicit PageBlock(std::size_t size)
      : block_(static_cast<std::byte*>(PageAlloc(size))), size_(block_ ? size : 0) {}

  bool ok() const { return block_ != nullptr; }
  std::byte* data() const { return block_.get(); }
  char* chars() const { return reinterpret_cast<char*>(block_.get()); }
  std::size_t size() const { return size_; }
  std::span<std::byte> span() const { return {block_.get(), size_}; }

 private:
  std::unique_ptr<std::byte, PageDeleter> block_;
  std::size_t size_ = 0;
};

}  // namespace velm
