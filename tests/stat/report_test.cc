/*
 * Runs the whole report on small tables written to a temporary directory and checks exit status,
 * standard output and error text together. A test writes its tables first, then calls Run, which
 * hands the arguments to a new Report and leaves the texts in out_ and err_. Expected output is
 * put together from the header, table lines, index lines, a total after each table and a grand
 * total that appears only when the run succeeds. Some tests swap in another Env or make
 * allocations fail to reach paths that plain files cannot.
 */
#include "stat/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "stat/messages.h"
#include "tests/stat/table_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::FixtureColumn;
using testing::FixtureIndex;
using testing::IconvToCp932;
using testing::ScopedTempDir;
using testing::WriteFileBytes;
using testing::WriteTable;

// Held as a std::string so that expected texts can be built from it with +.
const std::string kHeader = std::string(stat_msg::kHeader);

// The digits may have at most 11 characters: the subtraction is unsigned and would wrap for longer
// ones. "16,000" gets 5 blanks before it.
std::string GrandTotal(const std::string& digits) {
  return std::string(54, ' ') + IconvToCp932("総計 ") + std::string(11 - digits.size(), ' ') +
         digits + "\n";
}

// 59 blanks equal the 54 blanks and 5-byte label of the grand total, so both numbers end at column
// 70. The limit of 11 characters holds here too.
std::string Total(const std::string& digits) {
  return std::string(59, ' ') + std::string(11 - digits.size(), ' ') + digits + "\n";
}

class ReportTest : public ::testing::Test {
 protected:
  // Both streams are emptied first, so after a second call in one test they hold the text of that
  // call alone. The arguments start with the first real one, without a program name.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return Report(out_, err_).Run(args);
  }

  // A table of one 10-byte column, one index on it, 2 bitmap bytes with 3
  // records in use: data file 160 bytes.
  static void WriteSmallTable(const std::string& table) {
    // The data file size follows from 10 bytes times 8 records times 2 bitmap bytes. No index file
    // is written, so the index is reported with size 0 unless a test adds t.ix0.
    WriteTable(table, {{"id", 0, 10}}, {{0, {0}}}, 2, 3);
  }
  // Starts after the 8-column name, so callers pad the name themselves, as in "t" with 7 blanks.
  static constexpr const char* kSmallLineTail =
      "       10             3 ( 0.00%)             160\n";

  std::ostringstream out_;
  std::ostringstream err_;
  ScopedTempDir dir_;
};

// The record length is 40 + 6 + 10 = 56, and 56 * 8 * 155 gives the 69,440 data bytes. The index
// key is column 2, 10 bytes long, and the total adds the 12,345 bytes of the index file.
TEST_F(ReportTest, EmpExample) {
  WriteTable("emp", {{"name", 0, 40}, {"born", 2, 6}, {"code", 0, 10}}, {{1, {2}}}, 155, 1234);
  WriteFileBytes("emp.ix0", std::vector<std::uint8_t>(12345));
  ASSERT_EQ(Run({"emp"}), 0);
  EXPECT_EQ(out_.str(), kHeader + "emp            56         1,234 ( 0.23%)          69,440\n" +
                            IconvToCp932("索引 0") + "         10" + std::string(28, ' ') +
                            "     12,345\n" + Total("81,785") + GrandTotal("81,785"));
  EXPECT_EQ(err_.str(), "");
}

// Key columns are positions in the column list: {3, 0} gives 20 + 3 = 23 and {0, 1, 3} gives 3 + 6
// + 20 = 29. The bin column "c" counts in the record length of 129 but is in no key.
TEST_F(ReportTest, KeyLengthSumsTheKeyColumns) {
  WriteTable("k", {{"a", 0, 3}, {"b", 1, 6}, {"c", 3, 100}, {"d", 0, 20}},
             {{0, {3, 0}}, {1, {1}}, {1, {0, 1, 3}}}, 1, 0);
  ASSERT_EQ(Run({"k"}), 0);
  const std::string blank = std::string(28, ' ') + "          0\n";
  EXPECT_EQ(out_.str(), kHeader + "k             129             0 ( 0.00%)           1,032\n" +
                            IconvToCp932("索引 0") + "         23" + blank +
                            IconvToCp932("索引 1") + "          6" + blank +
                            IconvToCp932("索引 2") + "         29" + blank + Total("1,032") +
                            GrandTotal("1,032"));
}

TEST_F(ReportTest, UsageOnlyForAFirstDashH) {
  WriteSmallTable("t");
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(out_.str(), stat_msg::kUsage);
  EXPECT_EQ(Run({"-h", "t"}), 0);
  EXPECT_EQ(out_.str(), stat_msg::kUsage);

  // Later, "-h" is a table name like any other.
  EXPECT_EQ(Run({"t", "-h"}), 1);
  // Lines of tables reported before the failure stay in the output; only the grand total is left
  // out.
  EXPECT_EQ(out_.str(), kHeader + "t       " + kSmallLineTail + IconvToCp932("索引 0") +
                            "         10" + std::string(28, ' ') + "          0\n" + Total("160"));
  EXPECT_EQ(err_.str(), IconvToCp932("該当する表(-h.scm)は見つかりませんでした。\n"));
}

// Without arguments the search covers all schema files of the current directory, and notes.txt is
// passed over for its extension.
TEST_F(ReportTest, NoArgumentsReportsTheCurrentDirectory) {
  WriteTable("only", {{"v", 0, 4}}, {}, 1, 8);
  WriteFileBytes("notes.txt", {1, 2, 3});
  ASSERT_EQ(Run({}), 0);
  EXPECT_EQ(out_.str(), kHeader + "only            4             8 ( 0.00%)              32\n" +
                            Total("32") + GrandTotal("32"));
}

TEST_F(ReportTest, NothingFoundStopsWithoutGrandTotal) {
  EXPECT_EQ(Run({}), 1);
  // The header is already out when the search comes up empty.
  EXPECT_EQ(out_.str(), kHeader);
  EXPECT_EQ(err_.str(), IconvToCp932("該当する表(*.scm)は見つかりませんでした。\n"));

  // The pattern is printed as given, directory and "%" included.
  EXPECT_EQ(Run({"no\\such%s%n*"}), 1);
  EXPECT_EQ(err_.str(), IconvToCp932("該当する表(no\\such%s%n*.scm)は見つかりませんでした。\n"));
}

// The bad table stands between two good ones: the first is printed in full, nothing of the bad one
// appears, and the second good one is never reached. Unlike a name without a match, such a fault
// writes nothing to err_.
TEST_F(ReportTest, UnreadableTableStopsTheRun) {
  WriteSmallTable("good");
  const std::vector<std::uint8_t> schema = testing::SchemaBytes({{"id", 0, 10}}, {});
  // The schema cases come with a complete bitmap and the bitmap cases with a complete schema, so
  // each case has a single fault. In the last one the header announces 3 bitmap bytes and only one
  // follows.
  const struct {
    const char* what;
    std::vector<std::uint8_t> schema;
    std::vector<std::uint8_t> bitmap;
  } cases[] = {
      {"schema one byte long",
       [&] {
         auto s = schema;
         s.push_back(0);
         return s;
       }(),
       testing::BitmapBytes(10, 1, 0)},
      {"schema one byte short", {schema.begin(), schema.end() - 1}, testing::BitmapBytes(10, 1, 0)},
      {"key on a bin column", testing::SchemaBytes({{"b", 3, 4}}, {{1, {0}}}),
       testing::BitmapBytes(4, 1, 0)},
      {"bitmap shorter than its header", schema, {10, 0, 1}},
      {"bitmap shorter than its bitmap", schema, {10, 0, 3, 0, 0xFF}},
  };
  for (const auto& c : cases) {
    WriteFileBytes("bad.scm", c.schema);
    WriteFileBytes("bad.bmp", c.bitmap);
    // The data file must exist: without it the table would count as empty and its bitmap would not
    // be read.
    WriteFileBytes("bad.dat", std::vector<std::uint8_t>(80));
    EXPECT_EQ(Run({"good", "bad", "good"}), 1) << c.what;
    const std::string goodLines = "good    " + std::string(kSmallLineTail) +
                                  IconvToCp932("索引 0") + "         10" + std::string(28, ' ') +
                                  "          0\n" + Total("160");
    EXPECT_EQ(out_.str(), kHeader + goodLines) << c.what;
    EXPECT_EQ(err_.str(), "") << c.what;
  }
}

TEST_F(ReportTest, EveryFailedAllocationFailsTheTable) {
  WriteSmallTable("t");
  // The first run only counts: the limit is set far beyond what it needs, and the exit status of 0
  // shows that no failure got in the way.
  AllocFailureSwitch::Arm(1000000);
  ASSERT_EQ(Run({"t"}), 0);
  const long allocations = AllocFailureSwitch::count();
  AllocFailureSwitch::Disarm();
  // With a count of 0 the loop below would check nothing.
  ASSERT_GT(allocations, 0);
  for (long n = 1; n <= allocations; ++n) {
    AllocFailureSwitch::Arm(n);
    const int exitStatus = Run({"t"});
    // Disarmed before the checks, so the failure can strike only inside Run.
    AllocFailureSwitch::Disarm();
    EXPECT_EQ(exitStatus, 1) << "allocation " << n;
    // A header alone means that no line of a table is printed before all its figures have been
    // gathered.
    EXPECT_EQ(out_.str(), kHeader) << "allocation " << n;
  }
}

// A missing data file is no error but an empty table: the run succeeds, and the lengths still come
// from the schema.
TEST_F(ReportTest, SchemaWithoutDataFilesReportsZeros) {
  WriteSmallTable("t");
  std::filesystem::remove("t.dat");
  std::filesystem::remove("t.bmp");
  WriteFileBytes("t.ix0", std::vector<std::uint8_t>(5000));  // not looked at
  ASSERT_EQ(Run({"t"}), 0);
  EXPECT_EQ(out_.str(), kHeader + "t              10             0 ( 0.00%)               0\n" +
                            IconvToCp932("索引 0") + "         10" + std::string(28, ' ') +
                            "          0\n" + Total("0") + GrandTotal("0"));
}

TEST_F(ReportTest, DirectoryAndWildcardPrintNamesWithoutDirectory) {
  std::filesystem::create_directories("sub/inner");
  WriteTable("sub/inner/orders", {{"n", 0, 5}}, {}, 1, 1);
  WriteTable("sub/inner/other", {{"n", 0, 5}}, {}, 1, 1);
  // Both separators work, also mixed in one path. "ord*" must leave out "other", and "?" stands
  // for the second "r" of "orders".
  for (const char* argument : {"sub\\inner\\ord*", "sub/inner/ord*", "sub/inner\\orde?s"}) {
    ASSERT_EQ(Run({argument}), 0) << argument;
    EXPECT_EQ(out_.str(), kHeader + "orders          5             1 ( 0.00%)              40\n" +
                              Total("40") + GrandTotal("40"))
        << argument;
  }
}

TEST_F(ReportTest, ShiftJisNamesWhoseSecondBytesLookLikeSeparatorsOrBrackets) {
  // The second bytes of 表 (95 5C), ー (81 5B) and ゾ (83 5D) are the codes
  // of "\", "[" and "]"; inside a character they are neither a directory
  // separator nor wildcard syntax.
  const std::string hyo = IconvToCp932("表");
  // As bytes this name is 81 5B 83 5D, which a bytewise matcher would take for a bracket set
  // around 83.
  const std::string zo = IconvToCp932("ーゾ");
  std::filesystem::create_directory(hyo);
  WriteTable(hyo + "/" + hyo, {{"v", 0, 3}}, {}, 1, 2);
  WriteTable(zo, {{"v", 0, 5}}, {}, 1, 1);
  // Padding counts bytes, not characters: this name takes 2 of the 8 columns and the one below
  // takes 4.
  const std::string hyoLines =
      hyo + "              3             2 ( 0.00%)              24\n" + Total("24");
  const std::string zoLines =
      zo + "            5             1 ( 0.00%)              40\n" + Total("40");
  // In the second path the bytes 95 5C 5C 95 5C hold one separator, the middle 5C; the other two
  // belong to characters.
  for (const std::string& argument : {hyo + "/" + hyo, hyo + "\\" + hyo, hyo + "/*"}) {
    ASSERT_EQ(Run({argument}), 0) << argument;
    EXPECT_EQ(out_.str(), kHeader + hyoLines + GrandTotal("24")) << argument;
  }
  // The plain name and the wildcard find the same table, so its 40 bytes count twice.
  ASSERT_EQ(Run({zo, zo + "*"}), 0);
  EXPECT_EQ(out_.str(), kHeader + zoLines + zoLines + GrandTotal("80"));
  EXPECT_EQ(err_.str(), "");

  // "/" never ends a double-byte character: a byte of the first-byte range
  // before it (here the last byte of a directory name in UTF-8) leaves it a
  // separator.
  const std::string utf8Directory = "\xE3\x81\x82";
  // E3 81 reads as one double-byte character, which leaves 82, a possible first byte, right before
  // the "/".
  std::filesystem::create_directory(utf8Directory);
  WriteTable(utf8Directory + "/u", {{"v", 0, 3}}, {}, 1, 2);
  ASSERT_EQ(Run({utf8Directory + "/u"}), 0);
  EXPECT_EQ(out_.str(), kHeader + "u               3             2 ( 0.00%)              24\n" +
                            Total("24") + GrandTotal("24"));
}

// "?" matches the one-letter name again, and repeated tables are not merged. 80 of 524280 records
// is about 0.015 percent, cut to 0.01.
TEST_F(ReportTest, SameTableTwiceCountsTwice) {
  WriteTable("t", {{"v", 0, 100}}, {}, 10, 80);  // data file 8,000 bytes
  ASSERT_EQ(Run({"t", "?"}), 0);
  const std::string lines =
      "t             100            80 ( 0.01%)           8,000\n" + Total("8,000");
  EXPECT_EQ(out_.str(), kHeader + lines + lines + GrandTotal("16,000"));
}

// Refuses every open for writing, as the system does for a write-protected
// table to anyone but the superuser.
class ReadOnlyEnv : public EnvWrapper {
 public:
  int Open(const std::string& path, unsigned flags) override {
    // One of these flags is enough to refuse; plain reads go through to the wrapped Env.
    if (flags & (kOpenReadWrite | kOpenCreate | kOpenTruncate)) return -1;
    return EnvWrapper::Open(path, flags);
  }
};

TEST_F(ReportTest, WriteProtectedTableIsReported) {
  WriteSmallTable("t");
  WriteFileBytes("t.ix0", std::vector<std::uint8_t>(1030));
  // Declared before the ScopedEnv, so it is destroyed after it and outlives its use as the current
  // Env.
  ReadOnlyEnv env;
  ScopedEnv scoped(&env);
  // Success shows that schema, data, bitmap and index files are opened for reading only; the total
  // is 160 + 1,030.
  ASSERT_EQ(Run({"t"}), 0);
  EXPECT_EQ(out_.str(), kHeader + "t       " + kSmallLineTail + IconvToCp932("索引 0") +
                            "         10" + std::string(28, ' ') + "      1,030\n" +
                            Total("1,190") + GrandTotal("1,190"));
}

// Lists matching names in reverse order, to show that the report keeps the
// order of the directory search instead of sorting.
class ReversedSearchEnv : public EnvWrapper {
 public:
  std::vector<std::string> FindFiles(const std::string& directory,
                                     const std::string& pattern) override {
    std::vector<std::string> names = EnvWrapper::FindFiles(directory, pattern);
    // Sorting through reverse iterators puts the names in descending order, whatever order the
    // search gave.
    std::sort(names.rbegin(), names.rend());
    return names;
  }
};

// A report that sorted by name would print "a" first and fail here.
TEST_F(ReportTest, TablesComeInSearchOrder) {
  WriteTable("a", {{"v", 0, 1}}, {}, 1, 0);
  WriteTable("b", {{"v", 0, 2}}, {}, 1, 0);
  WriteTable("c", {{"v", 0, 3}}, {}, 1, 0);
  ReversedSearchEnv env;
  ScopedEnv scoped(&env);
  ASSERT_EQ(Run({"*"}), 0);
  EXPECT_EQ(out_.str(),
            kHeader + "c               3             0 ( 0.00%)              24\n" + Total("24") +
                "b               2             0 ( 0.00%)              16\n" + Total("16") +
                "a               1             0 ( 0.00%)               8\n" + Total("8") +
                GrandTotal("48"));
}

TEST_F(ReportTest, LongArgumentsAndNames) {
  // Paths well beyond 256 bytes: a long directory and a long table name.
  const std::string directory(200, 'd');
  // With ".scm" the name has 244 bytes, within the usual limit of 255 for one file name, while the
  // whole path reaches 445.
  const std::string name(240, 'n');
  std::filesystem::create_directory(directory);
  WriteTable(directory + "/" + name, {{"v", 0, 2}}, {}, 1, 8);
  ASSERT_EQ(Run({directory + "\\" + name}), 0);
  EXPECT_EQ(out_.str(), kHeader + name + "        2             8 ( 0.00%)              16\n" +
                            Total("16") + GrandTotal("16"));

  // Far too long for a file name, so nothing can match, and the message must still print it uncut.
  const std::string missing = std::string(5000, 'x');
  EXPECT_EQ(Run({missing}), 1);
  EXPECT_EQ(err_.str(), IconvToCp932("該当する表(" + missing + ".scm)は見つかりませんでした。\n"));
}

}  // namespace
}  // namespace velm
