#include "index/keys.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tests/index/schema_layout.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::MakeSchema;
using testing::Row;
using testing::ScopedTempDir;

std::string BuildKey(const TableSchema& schema, int n, const std::vector<std::byte>& row) {
  std::array<char, kKeyBufferBytes> key;
  key.fill('\x7f');
  const int length = KeyBuild(schema, n, row, key);
  EXPECT_EQ(key[static_cast<std::size_t>(length)], '\0');
  return std::string(key.data(), static_cast<std::size_t>(length));
}

// Columns x char(3), a char(5), b char(5); index 0 on (a, b), index 1 on (b).
class KeyFormTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  SchemaPtr table_ =
      MakeSchema("t", {{"x", kTypeChar, 3}, {"a", kTypeChar, 5}, {"b", kTypeDate, 5}},
                 {{1, {1, 2}}, {0, {2}}});
};

TEST_F(KeyFormTest, KeysFollowTheColumnValues) {
  struct Case {
    std::string a, b;  // the full field bytes of the two key columns
    std::string key;
  } cases[] = {
      {"ab", "cd", "ab\1\1\1cd"},
      {"ab", "", "ab"},
      {"", "cd", "\1\1\1\1\1cd"},
      {"", "", ""},
      {"abcde", "x", "abcdex"},                         // full width: no fill
      {"abcde", "vwxyz", "abcdevwxyz"},                 // both full
      {std::string("a\0c", 3), "cd", "a\1\1\1\1cd"},    // a zero byte ends the value
      {"ab", std::string("\0cd", 3), "ab"},             // an empty value after it
      {"", std::string("c\0\0\0e", 5), "\1\1\1\1\1c"},  // and the fill after it is cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto row = Row(*table_, {"zzz", c.a, c.b});
    EXPECT_EQ(BuildKey(*table_, 0, row), c.key);
  }
}

TEST_F(KeyFormTest, SingleColumnIndexUsesOnlyItsColumn) {
  auto row = Row(*table_, {"zzz", "ab", "cd"});
  EXPECT_EQ(BuildKey(*table_, 1, row), "cd");
}

TEST_F(KeyFormTest, DecodeSpreadsTheKeyOverTheKeyColumnsOnly) {
  struct Case {
    std::string key;
    std::string a, b;  // expected 5-byte fields
  } cases[] = {
      {"ab", std::string("ab\0\0\0", 5), std::string(5, '\0')},
      {"ab\1\1\1cd", std::string("ab\0\0\0", 5), std::string("cd\0\0\0", 5)},
      {"\1\1\1\1\1cd", std::string(5, '\0'), std::string("cd\0\0\0", 5)},
      {"abcdevwxyz", "abcde", "vwxyz"},
      {"", std::string(5, '\0'), std::string(5, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto row = Row(*table_, {"zzz", "QQQQQ", "RRRRR"});
    KeyDecode(*table_, 0, c.key, row);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.data()), 13), "zzz" + c.a + c.b);
  }
}

TEST(KeyBuildTest, KeyWiderThanTheKeyAreaIsCut) {
  // A hand-edited schema may declare key columns wider than 99 bytes; the
  // key stays inside its buffer.
  ScopedTempDir dir;
  SchemaPtr table = MakeSchema("w", {{"a", kTypeChar, 60}, {"b", kTypeChar, 60}}, {{1, {0, 1}}});
  ASSERT_NE(table, nullptr);
  auto row = Row(*table, {std::string(60, 'a'), std::string(60, 'b')});
  EXPECT_EQ(BuildKey(*table, 0, row), std::string(60, 'a') + std::string(39, 'b'));
}

}  // namespace
}  // namespace velm
