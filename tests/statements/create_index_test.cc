// Failure paths of CREATE INDEX that need an injected fault: the schema
// file that cannot be rewritten, allocation failures, and an index file
// that fails during the build.  The ordinary paths and the other failures
// are covered end to end (tests/e2e/cases/create_index.case).
#include "statements/create_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/driver_state.h"
#include "statements/create_table.h"
#include "statements/insert.h"
#include "statements/runners.h"
#include "tests/driver/capture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::CapturedStream;
using testing::IconvToCp932;
using testing::ReadFileBytes;
using testing::ScopedTempDir;

// Breaks the rewrite of a schema file: the open that cuts it fails, or the
// writes to it store nothing.  Reading the schema file still works.
class SchemaRewriteFault : public EnvWrapper {
 public:
  bool failOpen = false;
  bool failWrite = false;
  bool failClose = false;

  int Open(const std::string& path, unsigned flags) override {
    // The new schema image, which then replaces the schema file.
    const bool rewrite = path.ends_with(".scm.new") && (flags & kOpenTruncate) != 0;
    if (rewrite && failOpen) return -1;
    const int fd = EnvWrapper::Open(path, flags);
    if (rewrite) rewriteFd_ = fd;
    return fd;
  }
  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    if (fd == rewriteFd_ && failWrite) return 0;
    return EnvWrapper::Write(fd, buf);
  }
  int Close(int fd) override {
    const bool rewrite = fd == rewriteFd_;
    if (rewrite) rewriteFd_ = -1;
    const int result = EnvWrapper::Close(fd);
    return rewrite && failClose ? -1 : result;
  }

 private:
  int rewriteFd_ = -1;
};

constexpr std::string_view kStatement = "create unique index 0 on t (a)";
constexpr std::size_t kSchemaBytes = 4 + 46 * 2;

// Table t: a char(5), b date(6), two rows.
class CreateIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    ASSERT_EQ(ExecCreateTable("create table t (a char(5), b date(6))"), 0);
    ASSERT_EQ(ExecInsert("insert into t values (\"x\", \"1\")"), 0);
    ASSERT_EQ(ExecInsert("insert into t values (\"y\", \"2\")"), 0);
  }
  void TearDown() override {
    AllocFailureSwitch::Disarm();
    ResetDriver();
  }
  ScopedTempDir dir_;
};

TEST_F(CreateIndexTest, SchemaThatCannotBeReopenedGives210) {
  const auto schema = ReadFileBytes("t.scm");
  SchemaRewriteFault env;
  env.failOpen = true;
  ScopedEnv scoped(&env);
  Driver().verbose = 1;
  CapturedStream out(stdout), err(stderr);
  EXPECT_EQ(RunCreateIndex(kStatement), status::Exception(10));
  EXPECT_EQ(out.Text(), IconvToCp932("000001: 索引の作成に失敗しました。\n"));
  EXPECT_EQ(err.Text(), IconvToCp932("\n例外10\nＳＣＭファイル更新オープンエラー\n") +
                            std::string(kStatement) + "\n");
  EXPECT_EQ(ReadFileBytes("t.scm"), schema);
  EXPECT_EQ(ReadFileBytes("t.ix0").size(), 1030u);  // the index file is complete
}

TEST_F(CreateIndexTest, SchemaThatCannotBeRewrittenGives211) {
  const auto schema = ReadFileBytes("t.scm");
  SchemaRewriteFault env;
  env.failWrite = true;
  ScopedEnv scoped(&env);
  CapturedStream err(stderr);
  EXPECT_EQ(RunCreateIndex(kStatement), status::Exception(11));
  EXPECT_EQ(err.Text(), IconvToCp932("\n例外11\nＳＣＭファイル更新書き込みエラー\n") +
                            std::string(kStatement) + "\n");
  // The old schema is whole: the table opens as it was, without the index.
  EXPECT_EQ(ReadFileBytes("t.scm"), schema);
  EXPECT_FALSE(std::filesystem::exists("t.scm.new"));
}

TEST_F(CreateIndexTest, SchemaWhoseCloseFailsGives211) {
  // Bytes that may not have reached the disk make the rewrite a failure.
  SchemaRewriteFault env;
  env.failClose = true;
  ScopedEnv scoped(&env);
  CapturedStream err(stderr);
  EXPECT_EQ(RunCreateIndex(kStatement), status::Exception(11));
  EXPECT_EQ(err.Text(), IconvToCp932("\n例外11\nＳＣＭファイル更新書き込みエラー\n") +
                            std::string(kStatement) + "\n");
}

TEST_F(CreateIndexTest, IndexFileFailingDuringTheBuildIsReported) {
  // The new index file is created, then cannot be written: the build holds
  // it in memory and writes it when it is closed.
  testing::FaultEnv env;
  env.writeLimit = 0;
  ScopedEnv scoped(&env);
  CapturedStream err(stderr);
  EXPECT_EQ(RunCreateIndex(kStatement), status::kIndexWrite);
  EXPECT_EQ(err.Text(),
            IconvToCp932("\n索引ファイル書き込みエラー\n") + std::string(kStatement) + "\n");
  EXPECT_EQ(ReadFileBytes("t.scm").size(), kSchemaBytes);
}

TEST_F(CreateIndexTest, EveryAllocationFailureLeavesTheSchemaUnchanged) {
  const auto schema = ReadFileBytes("t.scm");
  AllocFailureSwitch::Arm(1 << 30);
  ASSERT_EQ(ExecCreateIndex(kStatement), 0);
  const long allocations = AllocFailureSwitch::count();
  AllocFailureSwitch::Disarm();
  const auto withIndex = ReadFileBytes("t.scm");
  const auto index = ReadFileBytes("t.ix0");
  ASSERT_EQ(withIndex.size(), kSchemaBytes + 24);

  std::set<int> results;
  for (long n = 1; n <= allocations; ++n) {
    testing::WriteFileBytes("t.scm", schema);
    AllocFailureSwitch::Arm(n);
    const int result = ExecCreateIndex(kStatement);
    AllocFailureSwitch::Disarm();
    results.insert(result);
    // Out of memory, the table not opened (207) or the index file not
    // created (208) for want of it; the schema is never rewritten.  Without
    // memory for the build's in-memory file or read-ahead chunk, the index
    // is built straight in the file, with the same bytes.
    EXPECT_TRUE(result == 0 || result == status::kNoMemory || result == status::Exception(7) ||
                result == status::Exception(8))
        << n << ": " << result;
    if (result == 0) {
      EXPECT_EQ(ReadFileBytes("t.scm"), withIndex) << n;
      EXPECT_EQ(ReadFileBytes("t.ix0"), index) << n;
    } else {
      EXPECT_EQ(ReadFileBytes("t.scm"), schema) << n;
    }
  }
  EXPECT_EQ(results,
            (std::set<int>{0, status::kNoMemory, status::Exception(7), status::Exception(8)}));
  // And the build entry was not left behind by any failure.
  testing::WriteFileBytes("t.scm", schema);
  EXPECT_EQ(ExecCreateIndex(kStatement), 0);
  EXPECT_EQ(ReadFileBytes("t.scm"), withIndex);
}

}  // namespace
}  // namespace velm
