/*
 * Runs the whole program loop, RunVelmsql, on small scripts with fake runners in place of the real
 * ones, and checks the exit status, the output and which statements reached which runner. The
 * fakes record into the global `calls`, which also tells them when to fail or to act as if Ctrl-C
 * was pressed. A test therefore sets `calls` after SetUp and before Run, and reads it afterwards.
 */
#include "driver/main_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "driver/messages.h"
#include "tests/driver/capture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::CapturedStream;
using testing::IconvToCp932;

// What the fake runners saw, and what they answer.
struct Calls {
  // Kind index and statement text, in the order of the calls.
  std::vector<std::pair<int, std::string>> seen;
  int failKind = -1;       // this kind's runner fails...
  int failStatus = 0;      // ...with this status
  int interruptKind = -1;  // this kind's runner "receives" a Ctrl-C
};
// Global because the runners are plain functions in a table and have no other way to reach the
// test's settings.
Calls calls;

// One function per kind: the index is a template argument because a runner is passed only the
// statement and could not tell which table slot it was called from.
template <int kKind>
int Fake(std::string_view statement) {
  // Reads one byte past the view: the loop must hand over text with a NUL right after it.
  EXPECT_EQ(statement.data()[statement.size()], '\0');
  EXPECT_EQ(Driver().currentStatement, statement);
  calls.seen.emplace_back(kKind, std::string(statement));
  // Sets the flag just as the signal handler does, without raising a signal.
  if (kKind == calls.interruptKind) Driver().interruptFlag = 1;
  return kKind == calls.failKind ? calls.failStatus : 0;
}

// The position in the table is the kind's index, so Fake<6> in slot 6 answers for drop table.
constexpr RunnerTable kFakes = {Fake<0>, Fake<1>, Fake<2>, Fake<3>, Fake<4>,
                                Fake<5>, Fake<6>, Fake<7>, Fake<8>};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the loop with `args` after the program name, in a fresh directory
// holding "in.sql" with `script`.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = Calls{};
    ResetDriver();
  }

  // `args` is taken by value because argv points into its strings, which must stay alive and
  // writable until the loop returns. The script is written to in.sql even when `args` names
  // another file.
  Outcome Run(const std::string& script, std::vector<std::string> args = {"-f", "in.sql"}) {
    testing::WriteFileBytes("in.sql", std::vector<std::uint8_t>(script.begin(), script.end()));
    std::vector<char*> argv;
    static char name[] = "VELMSQL";
    argv.push_back(name);
    for (std::string& a : args) argv.push_back(a.data());
    CapturedStream out(stdout);
    CapturedStream err(stderr);
    int status = RunVelmsql(static_cast<int>(argv.size()), argv.data(), kFakes);
    // Both texts are read before the captures are destroyed, which points the streams back and
    // closes their files.
    return {status, out.Text(), err.Text()};
  }

  testing::ScopedTempDir dir_;
};

TEST_F(MainLoopTest, EveryKindReachesItsRunner) {
  Outcome o =
      Run("create table t (a char(1));create index t(a);insert into t values(\"x\");\n"
          "update t set a=\"y\";delete from t;drop index t 0;drop table t;"
          "select a from t;select a from t order by a;");
  // A line end after ";" belongs to the next statement, so the update is expected with a leading
  // "\n".
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out + o.err, "");
  std::vector<std::pair<int, std::string>> expected = {
      {0, "create table t (a char(1))"},
      {1, "create index t(a)"},
      {2, "insert into t values(\"x\")"},
      {3, "\nupdate t set a=\"y\""},
      {4, "delete from t"},
      {5, "drop index t 0"},
      {6, "drop table t"},
      {7, "select a from t"},
      {8, "select a from t order by a"},
  };
  EXPECT_EQ(calls.seen, expected);
}

TEST_F(MainLoopTest, AFailingRunnerStopsTheRunWithItsStatus) {
  for (int status : {1, 4, 201, 2}) {
    calls = Calls{};
    calls.failKind = 2;
    calls.failStatus = status;
    // SetUp runs once per test, not once per turn of this loop, so the driver and `calls` are
    // reset by hand.
    ResetDriver();
    Outcome o = Run("create table t;insert into t;insert into t;drop table t;");
    EXPECT_EQ(o.status, status);
    // The create and the first insert: the second insert and the drop must not run after the
    // failure.
    EXPECT_EQ(calls.seen.size(), 2u);
  }
}

TEST_F(MainLoopTest, UnrecognisedPrintableStatementStopsWithStatusOne) {
  // The text between the semicolons gives two unprintable statements, then "nonsense here", which
  // stops the run before "drop table u".
  Outcome o = Run("drop table t;\n\t\x85;\r\n;nonsense here;drop table u;");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, IconvToCp932("\nＳＱＬ構文が間違っています\n"));
  // Statements of control bytes and bytes above 0x7E only are skipped.
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, std::string>>{{6, "drop table t"}}));
}

TEST_F(MainLoopTest, StatementTooLongStopsWithStatusOne) {
  // 4096 bytes is one more than the longest statement the reader accepts.
  Outcome o = Run("drop table t;" + std::string(4096, 'x') + ";drop table u;");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, IconvToCp932("\nＳＱＬ文が長すぎます\n"));
  EXPECT_EQ(calls.seen.size(), 1u);
}

TEST_F(MainLoopTest, InputFileNotOpenedStopsWithStatusOne) {
  Outcome o = Run("drop table t;", {"-f", "missing.sql"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, IconvToCp932("\n入力ファイルがオープンできません(missing.sql)\n"));
  EXPECT_TRUE(calls.seen.empty());
}

TEST_F(MainLoopTest, OptionOutcomes) {
  Outcome help = Run("drop table t;", {"-f", "in.sql", "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, std::string(msg::kUsage));
  EXPECT_EQ(help.err, "");
  Outcome bad = Run("drop table t;", {"-f", "in.sql", "-z"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err, "");
  Outcome noName = Run("drop table t;", {"-f"});
  EXPECT_EQ(noName.status, 1);
  EXPECT_EQ(noName.err, IconvToCp932("\nスイッチの指定が間違っています(-f)\n"));
  // `calls` is not cleared between the three runs, so this one check covers them all.
  EXPECT_TRUE(calls.seen.empty());
}

TEST_F(MainLoopTest, CtrlCDuringAStatementStopsAfterIt) {
  // Kind 6 is drop table: the first one runs to its end, and the flag is noticed before the second
  // starts.
  calls.interruptKind = 6;
  Outcome o = Run("drop table t;drop table u;");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Terminated by Control C\n");
  EXPECT_EQ(calls.seen.size(), 1u);
  // The loop has taken the flag itself, so none is left over for a later run.
  EXPECT_EQ(TakeInterrupt(), 0);
}

TEST_F(MainLoopTest, CtrlCDuringAFailingStatementIsReportedOnce) {
  calls.interruptKind = 7;
  calls.failKind = 7;
  calls.failStatus = 1;
  Outcome o = Run("select a from t;select b from t;");
  // The runner's status is kept, though an interrupt alone would end with 0.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Terminated by Control C\n");
  EXPECT_EQ(calls.seen.size(), 1u);
}

TEST_F(MainLoopTest, EmptyInputEndsWithStatusZero) {
  // The last script leaves "\n" as a statement of its own after the drop; it is skipped, not
  // reported as a syntax error.
  for (std::string script : {"", "\n", ";;\n", "# nothing\n", "drop table t;\n"}) {
    Outcome o = Run(script);
    EXPECT_EQ(o.status, 0) << script;
    EXPECT_EQ(o.out + o.err, "") << script;
  }
}

}  // namespace
}  // namespace velm
