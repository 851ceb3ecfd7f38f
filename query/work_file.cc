#include "query/work_file.h"

#include <cstdlib>

#include "common/run_options.h"

namespace velm {
namespace {

// Names lost to another program before giving up; each loss means another
// program created that very name in the instant between the two calls.
constexpr int kCreateAttempts = 100;

}  // namespace

std::string WorkFileDirectory() {
  std::string directory = Options().tmpDirectory;
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return directory;
}

WorkFile CreateWorkFile(const std::string& directory) {
  WorkFile out;
  const std::string pattern = directory + "stXXXXXX";
  Env& env = CurrentEnv();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    out.name = pattern;
    if (!env.UniqueName(&out.name)) {
      out.result = WorkFileResult::kNoName;
      out.name = pattern;
      return out;
    }
    out.file = File::Open(out.name, kOpenReadWrite | kOpenCreate | kOpenExclusive | kOpenPrivate);
    if (out.file.is_open()) {
      out.result = WorkFileResult::kCreated;
      return out;
    }
    if (!env.Exists(out.name)) {
      out.result = WorkFileResult::kNotCreated;
      return out;
    }
  }
  out.result = WorkFileResult::kNoName;
  out.name = pattern;
  return out;
}

}  // namespace velm
