/*
 * Reads run options from environment variables and keeps one process-wide set; parsing alone
 * installs nothing until SetRunOptions is called.
 */
#include "common/run_options.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace velm {
namespace {

RunOptions& Current() {
  static RunOptions options;
  return options;
}

bool IsZero(const char* value) { return value != nullptr && std::strcmp(value, "0") == 0; }

}  // namespace

RunOptions RunOptionsFromEnvironment() {
  RunOptions options;
  if (const char* tmp = std::getenv("TMP")) options.tmpDirectory = tmp;
  // Only the exact text "0" switches this off; unset, empty or "00" leaves it on.
  options.tableCache = !IsZero(std::getenv("VELM_TABLE_CACHE"));
  options.hashJoin = !IsZero(std::getenv("VELM_HASH_JOIN"));
  if (const char* sync = std::getenv("VELM_SYNC")) {
    options.syncFull = std::strcmp(sync, "full") == 0 || std::strcmp(sync, "FULL") == 0;
  }
  if (const char* wait = std::getenv("VELM_LOCK_WAIT")) {
    int ms = 0;
    const char* end = wait + std::strlen(wait);
    const auto [rest, error] = std::from_chars(wait, end, ms);
    // "250" is taken; "250ms", "-1", an empty text or an overflowing number keeps the default.
    if (error == std::errc() && rest == end && ms >= 0) options.lockWaitMs = ms;
  }
  return options;
}

// The reference stays valid and shows later SetRunOptions calls.
const RunOptions& Options() { return Current(); }

void SetRunOptions(const RunOptions& options) { Current() = options; }

}  // namespace velm
