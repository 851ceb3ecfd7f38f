// Failure paths of DROP INDEX and DROP TABLE that need an injected fault.
// The ordinary paths are covered end to end (tests/e2e/cases/drop.case).
#include "statements/drop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/driver_state.h"
#include "statements/runners.h"
#include "tests/driver/capture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::CapturedStream;
using testing::FaultEnv;
using testing::IconvToCp932;
using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

// One column a char(4) and two indexes on it (index 0 unique, index 1 not).
Bytes TwoIndexSchema() {
  Bytes b(4 + 46 + 2 * 24, 0);
  b[0] = 1;       // columnCount
  b[2] = 2;       // indexCount
  b[4] = 'a';     // column name; type char and offset 0 stay zero
  b[4 + 44] = 4;  // column width
  for (int i = 0; i < 2; ++i) {
    b[50 + 24 * i] = static_cast<std::uint8_t>(i);  // duplicatesAllowed
    b[50 + 24 * i + 2] = 1;                         // keyCount; key column 0
  }
  return b;
}

// Opens for creation fail; plain opens work.
class NoCreateEnv : public EnvWrapper {
 public:
  int Open(const std::string& path, unsigned flags) override {
    if (flags & kOpenCreate) return -1;
    return EnvWrapper::Open(path, flags);
  }
};

class DropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    WriteFileBytes("t.scm", TwoIndexSchema());
    WriteFileBytes("t.ix1", {1});
  }
  void TearDown() override { ResetDriver(); }

  // Runs DROP INDEX 1 and checks the report on standard error.
  void ExpectReport(int code, std::string_view title, std::string_view message) {
    constexpr std::string_view kStatement = "drop index 1 on t";
    CapturedStream err(stderr);
    EXPECT_EQ(RunDropIndex(kStatement), code);
    std::string expected("\n");
    expected.append(title).append("\n").append(message).append("\n");
    expected.append(kStatement).append("\n");
    EXPECT_EQ(err.Text(), IconvToCp932(expected));
  }

  ScopedTempDir dir_;
};

TEST_F(DropTest, SchemaThatCannotBeReopenedGives204AndKeepsTheIndexFile) {
  NoCreateEnv env;
  ScopedEnv scoped(&env);
  ExpectReport(status::Exception(4), "例外04", "ＳＣＭファイル更新オープンエラー");
  EXPECT_EQ(ReadFileBytes("t.scm"), TwoIndexSchema());
  EXPECT_TRUE(std::filesystem::exists("t.ix1"));
}

TEST_F(DropTest, ShortSchemaRewriteGives205AndKeepsTheSchemaAndTheIndexFile) {
  FaultEnv env;
  ScopedEnv scoped(&env);
  // Header, columns and the one remaining index: cut in each part.
  for (std::int64_t room : {0, 3, 4 + 46, 4 + 46 + 23}) {
    WriteFileBytes("t.scm", TwoIndexSchema());
    env.writeLimit = env.bytesWritten + room;
    ExpectReport(status::Exception(5), "例外05", "ＳＣＭファイル更新書き込みエラー");
    env.writeLimit = -1;
    // The old schema stays whole, so the table still opens with both indexes.
    EXPECT_EQ(ReadFileBytes("t.scm"), TwoIndexSchema()) << room;
    EXPECT_FALSE(std::filesystem::exists("t.scm.new")) << room;
    EXPECT_TRUE(std::filesystem::exists("t.ix1")) << room;
  }
}

TEST_F(DropTest, EveryAllocationFailureGives2AndChangesNothing) {
  AllocFailureSwitch::Arm(1 << 30);
  ASSERT_EQ(ExecDropIndex("drop index 1 on t"), 0);
  const long allocations = AllocFailureSwitch::count();
  AllocFailureSwitch::Disarm();
  for (long n = 1; n <= allocations; ++n) {
    WriteFileBytes("t.scm", TwoIndexSchema());
    WriteFileBytes("t.ix1", {1});
    AllocFailureSwitch::Arm(n);
    EXPECT_EQ(ExecDropIndex("drop index 1 on t"), status::kNoMemory) << n;
    AllocFailureSwitch::Disarm();
    EXPECT_EQ(ReadFileBytes("t.scm"), TwoIndexSchema()) << n;
    EXPECT_TRUE(std::filesystem::exists("t.ix1")) << n;
  }
}

// DROP TABLE takes all the memory it needs before it deletes anything: a
// failed allocation gives 2 with every file still there.
TEST_F(DropTest, DropTableAllocationFailureDeletesNothing) {
  std::vector<std::string> files = {"t.dat", "t.bmp"};
  for (int i = 0; i < 10; ++i) files.push_back("t.ix" + std::to_string(i));
  auto writeAll = [&] {
    for (const std::string& f : files) WriteFileBytes(f, {1});
  };
  writeAll();
  AllocFailureSwitch::Arm(1 << 30);
  ASSERT_EQ(ExecDropTable("drop table t"), 0);
  const long allocations = AllocFailureSwitch::count();
  AllocFailureSwitch::Disarm();
  for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (long n = 1; n <= allocations; ++n) {
    writeAll();
    AllocFailureSwitch::Arm(n);
    EXPECT_EQ(ExecDropTable("drop table t"), status::kNoMemory) << n;
    AllocFailureSwitch::Disarm();
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << n << " " << f;
  }
}

}  // namespace
}  // namespace velm
