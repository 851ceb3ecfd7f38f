#include "common/page_alloc.h"

#include <cstdlib>

namespace velm {
namespace {

// The allocator's only state: the fault-injection switch.
struct AllocState {
  long failAt = 0;  // 0: never fail
  bool sticky = false;
  long count = 0;
};

AllocState& State() {
  static AllocState state;
  return state;
}

}  // namespace

void* PageAlloc(std::size_t size) {
  if (size == 0) return nullptr;
  AllocState& s = State();
  ++s.count;
  if (s.failAt != 0 && (s.count == s.failAt || (s.sticky && s.count > s.failAt))) return nullptr;
  return std::calloc(1, size);
}

void PageFree(void* block) { std::free(block); }

void AllocFailureSwitch::Arm(long n, bool sticky) {
  State() = AllocState{n, sticky, 0};
}

void AllocFailureSwitch::Disarm() { State() = AllocState{}; }

long AllocFailureSwitch::count() { return State().count; }

}  // namespace velm
