// Failure paths of UPDATE and DELETE that need an injected fault:
// allocation failures at every point, and an index file that cannot be
// written back when the changed table is closed.  The ordinary paths are
// covered end to end (tests/e2e/cases/update_delete.case).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/run_locks.h"
#include "common/status.h"
#include "driver/driver_state.h"
#include "statements/create_table.h"
#include "statements/delete.h"
#include "statements/insert.h"
#include "statements/runners.h"
#include "statements/update.h"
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
using testing::WriteFileBytes;

constexpr std::size_t kRecordLength = 4;  // a char(2), b char(2)
constexpr int kRows = 3;

// Table t: a char(2) with index 0, b char(2) with index 1; rows ("1","p"),
// ("2","q"), ("3","r") in records 0 to 2.
class UpdateDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    ASSERT_EQ(ExecCreateTable("create table t (a char(2), b char(2))"), 0);
    ASSERT_EQ(RunCreateIndex("create index 0 on t (a)"), 0);
    ASSERT_EQ(RunCreateIndex("create index 1 on t (b)"), 0);
    ASSERT_EQ(ExecInsert("insert into t values (\"1\", \"p\")"), 0);
    ASSERT_EQ(ExecInsert("insert into t values (\"2\", \"q\")"), 0);
    ASSERT_EQ(ExecInsert("insert into t values (\"3\", \"r\")"), 0);
    for (const char* name : kFiles) saved_.push_back(ReadFileBytes(name));
  }
  void TearDown() override {
    AllocFailureSwitch::Disarm();
    ResetDriver();
  }
  // Puts the saved files back, as another program would while this run
  // holds no lock on the table.
  void Restore() {
    TheRunLocks().ReleaseAll();
    for (std::size_t i = 0; i < std::size(kFiles); ++i) WriteFileBytes(kFiles[i], saved_[i]);
  }
  // Records 0 to 2 whose b field reads "x".
  static int RowsWithBx() {
    const std::vector<std::uint8_t> data = ReadFileBytes("t.dat");
    int n = 0;
    for (int r = 0; r < kRows; ++r) n += data.at(r * kRecordLength + 2) == 'x';
    return n;
  }
  // Records 0 to 2 still in use.
  static int RowsInUse() {
    const std::uint8_t bits = ReadFileBytes("t.bmp").at(4);
    return (bits >> 7 & 1) + (bits >> 6 & 1) + (bits >> 5 & 1);
  }
  // Walks every allocation of `exec` on statement; after each failure the
  // count must be the number of rows the table shows changed.
  template <class Exec, class Changed>
  std::set<int> WalkAllocationFailures(Exec exec, std::string_view statement, Changed changed) {
    // Every run opens the table afresh, so that the run that counts the
    // allocations meets each one a later run does.
    TableCacheCloseAll();
    AllocFailureSwitch::Arm(1 << 30);
    std::int32_t count = 0;
    EXPECT_EQ(exec(statement, &count), 0);
    EXPECT_EQ(count, kRows);
    const long allocations = AllocFailureSwitch::count();
    AllocFailureSwitch::Disarm();
    std::set<int> results;
    for (long n = 1; n <= allocations; ++n) {
      Restore();
      AllocFailureSwitch::Arm(n);
      const int result = exec(statement, &count);
      AllocFailureSwitch::Disarm();
      results.insert(result);
      // A failure point counted in the first run that a later run does not
      // reach lets that run succeed: it must then have changed every row.
      EXPECT_TRUE(result == status::kNoMemory || result == status::Exception(1) ||
                  result == status::Exception(2) || (result == 0 && count == kRows))
          << n << ": " << result;
      EXPECT_EQ(changed(), count) << n;
    }
    return results;
  }

  static constexpr const char* kFiles[] = {"t.dat", "t.bmp", "t.ix0", "t.ix1"};
  ScopedTempDir dir_;
  std::vector<std::vector<std::uint8_t>> saved_;
};

TEST_F(UpdateDeleteTest, UpdateAllocationFailuresReportAndCountWhatWasChanged) {
  const std::set<int> results =
      WalkAllocationFailures(ExecUpdate, "update t set b = (\"x\") where a != \"9\"", RowsWithBx);
  EXPECT_TRUE(results.count(status::kNoMemory));
  EXPECT_TRUE(results.count(status::Exception(1)));
}

TEST_F(UpdateDeleteTest, DeleteAllocationFailuresReportAndCountWhatWasDeleted) {
  const std::set<int> results = WalkAllocationFailures(ExecDelete, "delete from t where b != \"x\"",
                                                       [] { return kRows - RowsInUse(); });
  EXPECT_TRUE(results.count(status::kNoMemory));
  EXPECT_TRUE(results.count(status::Exception(1)));
}

TEST_F(UpdateDeleteTest, IndexFileThatCannotBeWrittenAtCloseFailsTheUpdate) {
  // The rewritten record reaches the data file; the index blocks written
  // back when the table is closed do not.
  // (The table's files are opened through the failing Env; its journal is
  // written as usual.)
  TableCacheCloseAll();
  FaultEnv env;
  env.writeLimit = kRecordLength;
  env.limitOnlyMatching = "t.";
  ScopedEnv scoped(&env);
  Driver().verbose = 1;
  constexpr std::string_view kStatement = "update t set b = (\"x\") where a = \"2\"";
  std::string printed, reported;
  int result = 0;
  {
    CapturedStream out(stdout), err(stderr);
    result = RunUpdate(kStatement);
    printed = out.Text();
    reported = err.Text();
  }
  EXPECT_EQ(result, status::kIndexWrite);
  EXPECT_EQ(printed, IconvToCp932("000001: UPDATE 文で行の更新に失敗しました。\n"));
  EXPECT_EQ(reported,
            IconvToCp932("\n索引ファイル書き込みエラー\n") + std::string(kStatement) + "\n");
}

}  // namespace
}  // namespace velm
