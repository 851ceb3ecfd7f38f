// ScopedTmp sets the directory of work files (the TMP setting of the run
// options; std::nullopt for the current directory) for its lifetime and
// puts the previous value back afterwards, so a test can choose where work
// files go without leaking the choice into the tests that run after it.
#pragma once

#include <optional>
#include <string>

#include "common/run_options.h"

namespace velm::testing {

class ScopedTmp {
 public:
  explicit ScopedTmp(std::optional<std::string> value) : saved_(Options().tmpDirectory) {
    Set(value);
  }
  ~ScopedTmp() { Set(saved_); }
  ScopedTmp(const ScopedTmp&) = delete;
  ScopedTmp& operator=(const ScopedTmp&) = delete;

 private:
  static void Set(const std::optional<std::string>& value) {
    RunOptions options = Options();
    options.tmpDirectory = value.value_or("");
    SetRunOptions(options);
  }

  std::string saved_;
};

}  // namespace velm::testing
