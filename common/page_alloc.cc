#include "common/page_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velm {
namespace {

// Small blocks are recycled: the programs obtain and release many small
// blocks for every statement (tokens, schema records, handles), and taking a
// block back from a free list of its size class is much cheaper than asking
// the system each time.  Each block carries its size class in a header so
// that PageFree can give it back; blocks above the largest class come from
// the system and go back to it.  In sanitizer builds every block comes
// straight from the system, so that the sanitizer sees its lifetime.
constexpr bool kRecycle = !kAddressSanitizer;

constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);
constexpr std::size_t kClassBytes = 16;  // size classes: 16, 32, ... bytes
constexpr std::size_t kClassCount = 64;  // up to 1024 bytes
constexpr std::size_t kUnpooled = kClassCount;

struct FreeBlock {
  FreeBlock* next;
};

// The allocator's process-wide state: the fault-injection switch and the
// free lists of recycled blocks.
struct AllocState {
  struct Switch {
    long failAt = 0;  // 0: never fail
    bool sticky = false;
    long count = 0;
  } failure;
  std::array<FreeBlock*, kClassCount> freeLists{};
};

AllocState& State() {
  static AllocState state;
  return state;
}

}  // namespace

void* PageAlloc(std::size_t size) {
  if (size == 0) return nullptr;
  AllocState& s = State();
  AllocState::Switch& f = s.failure;
  ++f.count;
  if (f.failAt != 0 && (f.count == f.failAt || (f.sticky && f.count > f.failAt))) return nullptr;
  if constexpr (!kRecycle) return std::calloc(1, size);
  if (size > SIZE_MAX - kHeaderBytes) return nullptr;
  const std::size_t sizeClass = (size - 1) / kClassBytes;
  std::byte* raw;
  if (sizeClass < kClassCount && s.freeLists[sizeClass] != nullptr) {
    FreeBlock* reused = s.freeLists[sizeClass];
    s.freeLists[sizeClass] = reused->next;
    raw = reinterpret_cast<std::byte*>(reused);
    std::memset(raw + kHeaderBytes, 0, size);
  } else {
    // A class block gets its class's full size, so that it can serve any
    // later request of the class.
    const std::size_t bytes = sizeClass < kClassCount ? (sizeClass + 1) * kClassBytes : size;
    raw = static_cast<std::byte*>(std::calloc(1, kHeaderBytes + bytes));
    if (raw == nullptr) return nullptr;
  }
  const std::size_t tag = sizeClass < kClassCount ? sizeClass : kUnpooled;
  std::memcpy(raw + sizeof(FreeBlock), &tag, sizeof tag);
  return raw + kHeaderBytes;
}

void PageFree(void* block) {
  if (block == nullptr) return;
  if constexpr (!kRecycle) {
    std::free(block);
    return;
  }
  std::byte* raw = static_cast<std::byte*>(block) - kHeaderBytes;
  std::size_t tag;
  std::memcpy(&tag, raw + sizeof(FreeBlock), sizeof tag);
  if (tag == kUnpooled) {
    std::free(raw);
    return;
  }
  AllocState& s = State();
  auto* freed = reinterpret_cast<FreeBlock*>(raw);
  freed->next = s.freeLists[tag];
  s.freeLists[tag] = freed;
}

void AllocFailureSwitch::Arm(long n, bool sticky) { State().failure = {n, sticky, 0}; }

void AllocFailureSwitch::Disarm() { State().failure = {}; }

long AllocFailureSwitch::count() { return State().failure.count; }

bool PopulateForWrite(void* p, std::size_t size) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = (from + page - 1) / page * page;
  const std::uintptr_t end = (from + size) / page * page;
  return end > start &&
         ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
}

}  // namespace velm
