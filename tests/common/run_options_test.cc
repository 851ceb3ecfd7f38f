// The settings a program takes from its environment: VELM_HASH_JOIN.
#include "common/run_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velm {
namespace {

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedVariable {
 public:
  // The old value is copied before the variable changes, as setenv and unsetenv may invalidate
  // what getenv returned. The name is kept as a pointer and must outlive the object.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty saved_ means the variable was not set before, which differs from being set to an
  // empty string, so it is removed.
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(RunOptionsTest, HashJoinIsOffOnlyForZero) {
  struct Case {
    std::optional<std::string> value;
    // Only the exact text 0 turns the join off; 00 does not.
    bool on;
  } cases[] = {{std::nullopt, true}, {"0", false}, {"1", true}, {"", true}, {"00", true}};
  for (const Case& c : cases) {
    ScopedVariable variable("VELM_HASH_JOIN", c.value);
    EXPECT_EQ(RunOptionsFromEnvironment().hashJoin, c.on) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velm
