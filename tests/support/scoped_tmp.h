// ScopedTmp sets (or unsets, given std::nullopt) the TMP environment
// variable for its lifetime and puts the previous value back afterwards,
// so a test can choose where work files go without leaking the choice into
// the tests that run after it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace velm::testing {

class ScopedTmp {
 public:
  explicit ScopedTmp(std::optional<std::string> value) {
    if (const char* old = std::getenv("TMP")) saved_ = old;
    Set(value);
  }
  ~ScopedTmp() { Set(saved_); }
  ScopedTmp(const ScopedTmp&) = delete;
  ScopedTmp& operator=(const ScopedTmp&) = delete;

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("TMP", value->c_str(), 1);
    } else {
      ::unsetenv("TMP");
    }
  }

  std::optional<std::string> saved_;
};

}  // namespace velm::testing
