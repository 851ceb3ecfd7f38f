// Runners whose statement kind is not built yet.  Each fails loudly, so a
// script that uses one stops with a nonzero status instead of seeming to
// succeed.  Delete a runner's function from here when its real one lands.
#include <cstdio>

#include "statements/runners.h"

namespace velm {
namespace {

int NotBuilt(const char* kind) {
  std::fflush(stdout);  // earlier progress lines first
  std::fprintf(stderr, "VELMSQL: %s is not built yet\n", kind);
  return 1;
}

}  // namespace

int RunSelectOrdered(std::string_view) { return NotBuilt("SELECT ... ORDER BY"); }

}  // namespace velm
