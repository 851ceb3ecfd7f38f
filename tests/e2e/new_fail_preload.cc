// Preloaded into VELMSQL by alloc_failure_test.py: the global operator new
// throws std::bad_alloc at its N-th call, N from the environment variable
// VELM_NEW_FAIL_AT (unset or 0: never), so that every allocation a standard
// container makes can be made to fail in turn.
#include <cstdlib>
#include <new>

namespace {

long FailAt() {
  static const long at = [] {
    const char* value = std::getenv("VELM_NEW_FAIL_AT");
    return value == nullptr ? 0L : std::atol(value);
  }();
  return at;
}

long calls = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (++calls == FailAt()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
