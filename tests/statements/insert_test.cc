// Failure paths of INSERT that need an injected fault: allocation failures,
// a full disk and an index file that cannot be written when the table is
// closed.  The ordinary paths are covered end to end
// (tests/e2e/cases/insert.case).
#include "statements/insert.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/driver_state.h"
#include "statements/create_table.h"
#include "statements/runners.h"
#include "table/table.h"
#include "table/table_cache.h"
#include "tests/driver/capture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::CapturedStream;
using testing::FaultEnv;
using testing::IconvToCp932;
using testing::ReadFileBytes;
using testing::ScopedTempDir;

using Files = std::vector<std::vector<std::uint8_t>>;

// Table t: a char(5) with a unique index, b date(6); records of 11 bytes.
class InsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    ASSERT_EQ(ExecCreateTable("create table t (a char(5), b date(6))"), 0);
    ASSERT_EQ(RunCreateIndex("create unique index 0 on t (a)"), 0);
  }
  void TearDown() override {
    AllocFailureSwitch::Disarm();
    ResetDriver();
  }
  static Files TableFiles(const std::string& table = "t") {
    return {ReadFileBytes(table + ".dat"), ReadFileBytes(table + ".bmp"),
            ReadFileBytes(table + ".ix0")};
  }
  ScopedTempDir dir_;
};

TEST_F(InsertTest, EveryAllocationFailureLeavesTheTableUnchanged) {
  ASSERT_EQ(ExecInsert("insert into t values (\"a\", \"1\")"), 0);
  const Files before = TableFiles();
  // Count the allocations on a twin table, so that t stays as it is.
  ASSERT_EQ(ExecCreateTable("create table u (a char(5), b date(6))"), 0);
  ASSERT_EQ(RunCreateIndex("create unique index 0 on u (a)"), 0);
  // Opened afresh, and kept open from an earlier statement of the run.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "opened afresh");
    TableCacheSetEnabled(cached);
    if (cached) {
      ASSERT_EQ(TableClose(TableOpen("t")), 0);
      ASSERT_EQ(TableClose(TableOpen("u")), 0);
    }
    AllocFailureSwitch::Arm(1 << 30);
    ASSERT_EQ(ExecInsert(cached ? "insert into u (b, a) values (\"2\", \"c\")"
                                : "insert into u (b, a) values (\"2\", \"b\")"),
              0);
    const long allocations = AllocFailureSwitch::count();
    AllocFailureSwitch::Disarm();

    constexpr std::string_view kStatement = "insert into t (b, a) values (\"2\", \"b\")";
    std::set<int> results;
    for (long n = 1; n <= allocations; ++n) {
      AllocFailureSwitch::Arm(n);
      const int result = ExecInsert(kStatement);
      AllocFailureSwitch::Disarm();
      results.insert(result);
      // Out of memory, or the table could not be opened for want of it.
      EXPECT_TRUE(result == status::kNoMemory || result == status::Exception(1))
          << n << ": " << result;
      EXPECT_EQ(TableFiles(), before) << n;
    }
    EXPECT_TRUE(results.count(status::kNoMemory));
    EXPECT_TRUE(results.count(status::Exception(1)));
  }
  TableCacheSetEnabled(true);
}

TEST_F(InsertTest, FullDiskWhenTheFilesMustGrow) {
  // Eight records of 64 bytes fill the data file's 512-byte cluster, so
  // growing it needs a cluster of a disk that has none free.
  ASSERT_EQ(ExecCreateTable("create table w (a char(58), b date(6))"), 0);
  ASSERT_EQ(RunCreateIndex("create unique index 0 on w (a)"), 0);
  for (char c = '1'; c <= '8'; ++c) {
    ASSERT_EQ(ExecInsert(std::string("insert into w values (\"") + c + "\", \"\")"), 0);
  }
  const Files before = TableFiles("w");
  FaultEnv env;
  env.freeBytes = 0;
  ScopedEnv scoped(&env);
  Driver().verbose = 1;
  constexpr std::string_view kStatement = "insert into w values (\"9\", \"\")";
  int result = 0;
  std::string printed, reported;
  {
    CapturedStream out(stdout), err(stderr);
    result = RunInsert(kStatement);
    printed = out.Text();
    reported = err.Text();
  }
  EXPECT_EQ(result, status::kDiskFull);
  EXPECT_EQ(printed, IconvToCp932("000001: 行の追加に失敗しました。\n"));
  EXPECT_EQ(reported,
            IconvToCp932("\nディスクの容量が不足です\n") + std::string(kStatement) + "\n");
  EXPECT_EQ(TableFiles("w"), before);
}

TEST_F(InsertTest, FullDataFileIsReportedAndChangesNothing) {
  // A bitmap of 65535 bytes with every record in use cannot grow.
  ASSERT_EQ(ExecCreateTable("create table f (a char(1))"), 0);
  std::vector<std::uint8_t> bitmap(4 + 65535, 0xFF);  // recordLength 1, bitmapBytes 65535
  bitmap[0] = 1;
  bitmap[1] = 0;
  const std::vector<std::uint8_t> data(65535 * 8, 'd');
  testing::WriteFileBytes("f.bmp", bitmap);
  testing::WriteFileBytes("f.dat", data);
  constexpr std::string_view kStatement = "insert into f values (\"x\")";
  CapturedStream err(stderr);
  EXPECT_EQ(RunInsert(kStatement), status::kDataFull);
  EXPECT_EQ(err.Text(),
            IconvToCp932("\nデータファイルが満杯です\n") + std::string(kStatement) + "\n");
  EXPECT_EQ(ReadFileBytes("f.bmp"), bitmap);
  EXPECT_EQ(ReadFileBytes("f.dat"), data);
}

TEST_F(InsertTest, IndexFileThatCannotBeWrittenAtCloseFailsTheStatement) {
  // The 11-byte record is written; the index header written at close is not.
  // (The table's files are opened through the failing Env; its journal is
  // written as usual.)
  TableCacheCloseAll();
  FaultEnv env;
  env.writeLimit = 11;
  env.limitOnlyMatching = "t.";
  ScopedEnv scoped(&env);
  constexpr std::string_view kStatement = "insert into t values (\"abc\", \"\")";
  CapturedStream err(stderr);
  EXPECT_EQ(RunInsert(kStatement), status::kIndexWrite);
  EXPECT_EQ(err.Text(),
            IconvToCp932("\n索引ファイル書き込みエラー\n") + std::string(kStatement) + "\n");
}

}  // namespace
}  // namespace velm
