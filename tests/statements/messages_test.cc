#include "statements/messages.h"

#include <gtest/gtest.h>

#include <iterator>

#include "tests/support/test_env.h"

namespace velm {
namespace {

// Every statement message is stored in CP932 exactly as an independent
// converter turns its UTF-8 text.
TEST(StatementMessages, EveryMessageIsItsCp932Text) {
  ASSERT_GT(std::size(stmt_msg::kAllMessages), 0u);
  for (const MessageEntry& m : stmt_msg::kAllMessages) {
    EXPECT_EQ(m.cp932, testing::IconvToCp932(m.utf8)) << m.name;
  }
}

}  // namespace
}  // namespace velm
