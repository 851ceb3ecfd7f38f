// RunSelectOrdered: its response file (made in TMP, deleted on every path),
// and the reports of its failures, byte for byte: no name, no file, the
// sorted run failing, memory, a short read of the response, Ctrl-C.
#include "statements/select_ordered.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/page_alloc.h"
#include "driver/driver_state.h"
#include "statements/runners.h"
#include "tests/driver/capture.h"
#include "tests/support/scoped_tmp.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;
using testing::IconvToCp932;

using testing::ScopedTmp;

// The unique-name service hands out the names of its list, then none.  Reads
// from work files ("st..." names) come short by one byte when readShort is set.
class TestEnv : public testing::FaultEnv {
 public:
  std::optional<std::vector<std::string>> names;
  bool readShort = false;
  std::set<int> workFiles;

  bool UniqueName(std::string* name) override {
    if (!names) return FaultEnv::UniqueName(name);
    if (names->empty()) return false;
    *name = name->substr(0, name->size() - 6) + names->front();
    names->erase(names->begin());
    return true;
  }
  int Open(const std::string& path, unsigned flags) override {
    int fd = FaultEnv::Open(path, flags);
    if (fs::path(path).filename().string().rfind("st", 0) == 0) workFiles.insert(fd);
    return fd;
  }
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    if (readShort && workFiles.count(fd) && buf.size() > 1) buf = buf.first(buf.size() - 1);
    return FaultEnv::Read(fd, buf);
  }
};

struct Result {
  int status = -1;
  std::string out, err;
};

constexpr std::string_view kSelect = "select a, b from t order by a desc";

class SelectOrderedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    fs::create_directory("w");
    ASSERT_EQ(RunCreateTable("create table t (a char(4), b char(4))"), 0);
    for (const char* row : {"(\"b\", \"1\")", "(\"c\", \"2\")", "(\"a\", \"3\")"}) {
      ASSERT_EQ(RunInsert(std::string("insert into t values ") + row), 0);
    }
  }
  void TearDown() override {
    AllocFailureSwitch::Disarm();
    ResetDriver();
  }

  Result Run(std::string_view statement = kSelect) {
    Result r;
    CapturedStream out(stdout), err(stderr);
    r.status = RunSelectOrdered(statement);
    r.out = out.Text();
    r.err = err.Text();
    return r;
  }

  testing::ScopedTempDir dir_;
  ScopedTmp tmp_{"w"};
};

TEST_F(SelectOrderedTest, PrintsTheSortedRowsAndDeletesTheResponseFile) {
  Driver().verbose = 1;
  Driver().displayMode = 2;
  TestEnv env;
  ScopedEnv scoped(&env);
  Result r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a b\nc 2\nb 1\na 3\n" + IconvToCp932("000001: 3 件、検索しました。\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(env.workFiles.size(), 1u);  // the response file, in TMP
  EXPECT_TRUE(fs::is_empty("w"));
}

TEST_F(SelectOrderedTest, ResponseFileNameAndCreationFailures) {
  TestEnv env;
  ScopedEnv scoped(&env);
  env.names = std::vector<std::string>{};
  Result r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, IconvToCp932("\nワークファイル名の取得に失敗しました(w/stXXXXXX)\n"));
  {
    ScopedTmp missing("no/such");
    env.names = std::vector<std::string>{"abc123"};
    r = Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, IconvToCp932("\nワークファイル名の作成に失敗しました(no/such/stabc123)\n"));
  }
  {
    ScopedTmp unset(std::nullopt);
    env.names = std::vector<std::string>{};
    r = Run();
    EXPECT_EQ(r.err, IconvToCp932("\nワークファイル名の取得に失敗しました(stXXXXXX)\n"));
  }
  EXPECT_EQ(r.out, "");
}

TEST_F(SelectOrderedTest, SortedRunFailuresAreReportedWithTheirCodes) {
  Driver().verbose = 1;
  const std::string failedLine = IconvToCp932("000001: SELECT 文で検索に失敗しました。\n");
  {
    // The response file takes no byte: 202 with its message.
    TestEnv env;
    ScopedEnv scoped(&env);
    env.writeLimit = 0;
    Result r = Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failedLine);
    EXPECT_EQ(r.err, IconvToCp932("\n例外02\n出力ファイルの書き込みに失敗しました\n") +
                         std::string(kSelect) + "\n");
  }
  ResetDriver();
  Driver().verbose = 1;
  {
    // A code without a message of its own: the title and the statement.
    Result r = Run("select a from t order by b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failedLine);
    EXPECT_EQ(r.err, IconvToCp932("\n構文に誤りがあります\n") + "select a from t order by b\n");
  }
  EXPECT_TRUE(fs::is_empty("w"));
}

TEST_F(SelectOrderedTest, ShortResponseReadStopsAfterTheCompleteRows) {
  TestEnv env;
  ScopedEnv scoped(&env);
  env.readShort = true;
  Result r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "c 2\nb 1\n");
  EXPECT_EQ(r.err, IconvToCp932("\n応答ファイ読み出し\n"));
  EXPECT_TRUE(fs::is_empty("w"));
}

TEST_F(SelectOrderedTest, CtrlCStopsTheListingAfterTheCurrentRow) {
  Driver().verbose = 1;
  Driver().interruptFlag = 1;
  Result r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "c 2\n");
  EXPECT_EQ(r.err, "Terminated by Control C\n");
  EXPECT_EQ(Driver().interruptFlag, 0);
  EXPECT_TRUE(fs::is_empty("w"));
}

TEST_F(SelectOrderedTest, EveryAllocationFailureIsReportedAndLeavesNoFile) {
  AllocFailureSwitch::Arm(1L << 40);
  ASSERT_EQ(Run().status, 0);
  const long allocations = AllocFailureSwitch::count();
  AllocFailureSwitch::Disarm();
  const std::string memory = IconvToCp932("\nメモリが足りません\n");
  std::set<std::string> reports;
  for (long k = 1; k <= allocations; ++k) {
    AllocFailureSwitch::Arm(k);
    Result r = Run();
    AllocFailureSwitch::Disarm();
    EXPECT_TRUE(fs::is_empty("w")) << k;
    if (r.status == 0) {
      // A buffer the sort can do without.
      EXPECT_EQ(r.out, "c 2\nb 1\na 3\n") << k;
      continue;
    }
    EXPECT_EQ(r.status, 1) << k;
    reports.insert(r.err);
  }
  // The buffers of the listing report their names; the sorted run's own
  // failures give their codes.
  EXPECT_TRUE(reports.count(memory + IconvToCp932("応答ファイル読み出しバッファ\n")));
  EXPECT_TRUE(reports.count(memory + IconvToCp932("項目格納バッファ\n")));
  EXPECT_TRUE(reports.count(memory + std::string(kSelect) + "\n"));
  EXPECT_TRUE(reports.count(
      IconvToCp932("\n例外01\nＲＤＢのオープンに失敗しました(構文に誤りがあります)\n") +
      std::string(kSelect) + "\n"));
}

}  // namespace
}  // namespace velm
