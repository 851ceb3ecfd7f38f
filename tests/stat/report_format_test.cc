/*
 * Compares formatted report text byte for byte, so padding, commas and newlines all count. The
 * number helpers are checked on their own first, then the Append functions, which add to the end
 * of a string and so can build several lines before one comparison. Expected Japanese labels are
 * converted with iconv, apart from the message table under test. Everything runs in memory, with
 * no table files.
 */
#include "stat/report_format.h"

#include <gtest/gtest.h>

#include <string>

#include "stat/messages.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::IconvToCp932;

TEST(StatMessagesTest, EveryMessageIsItsTextInCp932) {
  // An empty message table would let the loop pass without checking anything.
  ASSERT_GT(std::size(stat_msg::kAllMessages), 0u);
  for (const MessageEntry& m : stat_msg::kAllMessages) {
    EXPECT_EQ(m.cp932, IconvToCp932(m.utf8)) << m.name;
  }
}

TEST(FormatThousandsTest, CommaBeforeEveryGroupOfThree) {
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1234, "1,234"},
      {69440, "69,440"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {524280, "524,280"},
      {2147483647, "2,147,483,647"},
      {4294967296, "4,294,967,296"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatThousands(c.value), c.text) << c.value;
}

TEST(UseRatioTest, HundredthsOfAPercentOfTheLargestTable) {
  // The ratio is cut, not rounded: 5242 of 524280 records is about 0.9998 percent and gives 0 and
  // 99, while 5243 just reaches 1 and 0. The largest table has 65535 bitmap bytes of 8 records,
  // 524280 in all.
  const struct {
    std::uint32_t records;
    std::uint32_t whole, fraction;
  } cases[] = {
      {0, 0, 0},    {8, 0, 0},       {1234, 0, 23},    {5242, 0, 99},
      {5243, 1, 0}, {262140, 50, 0}, {524279, 99, 99}, {524280, 100, 0},
  };
  for (const auto& c : cases) {
    const UseRatio r = ComputeUseRatio(c.records);
    EXPECT_EQ(r.whole, c.whole) << c.records;
    EXPECT_EQ(r.fraction, c.fraction) << c.records;
  }
}

// The remaining fields keep their defaults; a table line is expected to depend on these three and
// the name.
TableStats Stats(std::int64_t recordLength, std::uint32_t count, std::int64_t dataSize) {
  TableStats s;
  s.recordLength = recordLength;
  s.recordCount = count;
  s.dataFileSize = dataSize;
  return s;
}

TEST(TableLineTest, Layouts) {
  const struct {
    const char* name;
    TableStats stats;
    const char* line;
  } cases[] = {
      // 56 columns: name in 8, length in 9, count in 14, " (", ratio, "%)", size in 16.
      {"emp", Stats(56, 1234, 69440), "emp            56         1,234 ( 0.23%)          69,440\n"},
      {"t", Stats(10, 8, 80), "t              10             8 ( 0.00%)              80\n"},
      {"t", Stats(10, 5243, 52480), "t              10         5,243 ( 1.00%)          52,480\n"},
      {"t", Stats(10, 524279, 5242800),
       "t              10       524,279 (99.99%)       5,242,800\n"},
      // A full table switches to three columns for the percent and one digit.
      {"full", Stats(10, 524280, 5242800),
       "full           10       524,280 (100.0%)       5,242,800\n"},
      // A name of exactly 8 characters fills its column; a longer one pushes.
      {"eightchr", Stats(999, 0, 0), "eightchr      999             0 ( 0.00%)               0\n"},
      {"a_long_table_name", Stats(4, 1, 32),
       "a_long_table_name        4             1 ( 0.00%)              32\n"},
      // Fields wider than their columns are not cut.
      {"w", Stats(1234567890, 0, 12345678901234),
       "w       1,234,567,890             0 ( 0.00%)12,345,678,901,234\n"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, because the append would otherwise keep the earlier lines.
    std::string line;
    AppendTableLine(&line, c.name, c.stats);
    EXPECT_EQ(line, c.line) << c.name;
  }
}

TEST(TableLineTest, ExampleLineIs56Columns) {
  std::string line;
  AppendTableLine(&line, "emp", Stats(56, 1234, 69440));
  // 8 + 9 + 14 + 2 + 5 + 2 + 16 columns make 56; the extra 1 is the newline.
  EXPECT_EQ(line.size(), 56u + 1u);
}

// The printed index number is the argument, here out of order, and the first field of IndexStats
// leaves no trace in the line.
TEST(IndexAndTotalLinesTest, Layouts) {
  std::string lines;
  AppendIndexLine(&lines, 0, IndexStats{0, 10, 12345});
  AppendIndexLine(&lines, 9, IndexStats{1, 99, 999});
  AppendIndexLine(&lines, 3, IndexStats{1, 6, 0});
  AppendTableTotal(&lines, 81785);
  AppendGrandTotal(&lines, 1234567);
  // The label takes 6 bytes in CP932 and the key length 11, so 28 blanks and an 11-column size end
  // at column 56, like a table line.
  const std::string blank28(28, ' ');
  const std::string expected = IconvToCp932("索引 0") + "         10" + blank28 + "     12,345\n" +
                               IconvToCp932("索引 9") + "         99" + blank28 + "        999\n" +
                               IconvToCp932("索引 3") + "          6" + blank28 + "          0\n" +
                               std::string(59, ' ') + "     81,785\n" + std::string(54, ' ') +
                               IconvToCp932("総計 ") + "  1,234,567\n";
  EXPECT_EQ(lines, expected);
}

// The number has 15 characters for 11 columns: it starts at the same column and lengthens the
// line.
TEST(IndexAndTotalLinesTest, WideTotalsAreNotCut) {
  std::string lines;
  AppendTableTotal(&lines, 123456789012);
  AppendGrandTotal(&lines, 123456789012);
  EXPECT_EQ(lines, std::string(59, ' ') + "123,456,789,012\n" + std::string(54, ' ') +
                       IconvToCp932("総計 ") + "123,456,789,012\n");
}

}  // namespace
}  // namespace velm
