// Failure paths of CREATE TABLE that need an injected fault: short writes,
// allocation failures and the reports they produce.  The ordinary paths are
// covered end to end (tests/e2e/cases/create_table.case).
#include "statements/create_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/driver_state.h"
#include "statements/runners.h"
#include "tests/driver/capture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::CapturedStream;
using testing::FaultEnv;
using testing::IconvToCp932;
using testing::ReadFileBytes;
using testing::ScopedTempDir;

// Runs one two-column CREATE TABLE against injected faults and checks the status code, the report
// text and which files remain. The faults come at successive stages: a cut schema write, no free
// space for the data files, then each allocation in turn. What may remain depends on whether the
// schema file was complete when the fault struck.
constexpr std::string_view kStatement = "create table t (id char(10), birthday date(0))";
// A 4-byte header and 46 bytes per column: 96 bytes for the two columns of kStatement.
constexpr std::size_t kSchemaBytes = 4 + 46 * 2;

// Resetting the driver on both sides keeps the verbose setting of one test out of the next.
class CreateTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriver(); }
  void TearDown() override { ResetDriver(); }
  ScopedTempDir dir_;
};

TEST_F(CreateTableTest, ShortSchemaWriteGives202AndLeavesNoSchemaFile) {
  FaultEnv env;
  ScopedEnv scoped(&env);
  // Ten bytes cover the header and 6 bytes of the first column entry, so the write stops partway.
  env.writeLimit = 10;
  Driver().verbose = 1;
  CapturedStream out(stdout), err(stderr);
  EXPECT_EQ(RunCreateTable(kStatement), status::Exception(2));
  EXPECT_EQ(out.Text(), IconvToCp932("000001: 表の作成に失敗しました。\n"));
  EXPECT_EQ(err.Text(), IconvToCp932("\n例外02\nＳＣＭファイルの書き込みに失敗しました\n") +
                            std::string(kStatement) + "\n");
  EXPECT_FALSE(std::filesystem::exists("t.scm"));
  EXPECT_FALSE(std::filesystem::exists("t.scm.new"));
  EXPECT_FALSE(std::filesystem::exists("t.dat"));
}

TEST_F(CreateTableTest, FullDiskWhileCreatingTheDataFilesGives203) {
  FaultEnv env;
  ScopedEnv scoped(&env);
  env.freeBytes = 0;
  CapturedStream err(stderr);
  EXPECT_EQ(RunCreateTable(kStatement), status::Exception(3));
  EXPECT_EQ(err.Text(),
            IconvToCp932("\n例外03\n表の作成に失敗しました\n") + std::string(kStatement) + "\n");
  // The schema is written before the data files and outlives their failure.
  EXPECT_EQ(ReadFileBytes("t.scm").size(), kSchemaBytes);
  EXPECT_FALSE(std::filesystem::exists("t.dat"));
  EXPECT_FALSE(std::filesystem::exists("t.bmp"));
}

TEST_F(CreateTableTest, EveryAllocationFailureIsReportedAndReleasesAll) {
  // A count too high to be reached lets the statement succeed while its allocations are counted.
  AllocFailureSwitch::Arm(1 << 30);
  ASSERT_EQ(ExecCreateTable(kStatement), 0);
  const long allocations = AllocFailureSwitch::count();
  AllocFailureSwitch::Disarm();
  for (long n = 1; n <= allocations; ++n) {
    // Files left by the previous round would falsify the check that no schema exists.
    std::filesystem::remove("t.scm");
    std::filesystem::remove("t.dat");
    std::filesystem::remove("t.bmp");
    AllocFailureSwitch::Arm(n);
    int result = ExecCreateTable(kStatement);
    AllocFailureSwitch::Disarm();
    // Before the schema file is written: memory (2) and no file.  After it:
    // the table files were not created (203) and the schema stays complete.
    if (result == status::kNoMemory) {
      EXPECT_FALSE(std::filesystem::exists("t.scm")) << n;
    } else {
      // Success is not accepted either: a result of 0 fails here.
      EXPECT_EQ(result, status::Exception(3)) << n;
      EXPECT_EQ(ReadFileBytes("t.scm").size(), kSchemaBytes) << n;
    }
  }
}

}  // namespace
}  // namespace velm
