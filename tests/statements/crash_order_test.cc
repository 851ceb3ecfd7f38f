// The order of writes and syncs of a changing statement under VELM_SYNC=full:
// a power loss at any moment of it, followed by the roll-back of the next
// open, leaves the table as it was before the statement or as the statement
// left it, never anything between -- whichever unsynced writes the system
// had written back by then: none, those of any set of table files, or the
// journal's.  That holds only if the journal is synced before the table
// writes it covers, and the table files are synced before the journal is
// ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_locks.h"
#include "common/run_options.h"
#include "driver/driver_state.h"
#include "index/index_state.h"
#include "statements/create_index.h"
#include "statements/create_table.h"
#include "statements/delete.h"
#include "statements/insert.h"
#include "statements/update.h"
#include "table/table.h"
#include "table/table_cache.h"
#include "tests/support/crash_env.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::CrashEnv;
using testing::DirectoryImage;
using testing::PutDirectoryImage;
using testing::ScopedTempDir;
using testing::TakeDirectoryImage;

// The table's files, without the journal, whose bytes past its header mean
// nothing once it is not live.
DirectoryImage TableFiles(DirectoryImage image) {
  std::erase_if(image, [](const auto& file) { return file.first.ends_with(".jnl"); });
  return image;
}

bool JournalLive(const DirectoryImage& image) {
  const auto jnl = image.find("t.jnl");
  return jnl != image.end() && jnl->second.size() >= 8 &&
         std::string_view(reinterpret_cast<const char*>(jnl->second.data()), 7) == "VELMJNL";
}

// Nothing of the process outlives a run: no kept table, no lock, a block
// cache as a new process has it (new index nodes keep what their slot
// held), so that every run of a statement writes the same bytes.
void AsANewProcess() {
  TableCacheCloseAll();
  TheRunLocks().ReleaseAll();
  IndexLayer().cache = BlockCache{};
  ResetDriver();
}

struct Case {
  const char* name;
  int (*run)();
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

int InsertOneRow() { return ExecInsert(R"(insert into t values ("k500", "g1", "new row"))"); }
int UpdateManyRows() {
  std::int32_t count = 0;
  return ExecUpdate(R"(update t set g, v = ("g9", "changed") where g = "g2")", &count);
}
int DeleteManyRows() {
  std::int32_t count = 0;
  return ExecDelete(R"(delete from t where g = "g0")", &count);
}

class CrashOrderTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    AsANewProcess();
    ASSERT_EQ(ExecCreateTable("create table t (k char(4), g char(2), v char(8))"), 0);
    ASSERT_EQ(ExecCreateIndex("create unique index 0 on t (k)"), 0);
    ASSERT_EQ(ExecCreateIndex("create index 1 on t (g, k)"), 0);
    // Enough rows for a few index nodes, so that a change splits and merges.
    for (int i = 0; i < 60; ++i) {
      const std::string row = R"(insert into t values (")" + std::to_string(100 + i) + R"(", "g)" +
                              std::to_string(i % 3) + R"(", "row"))";
      ASSERT_EQ(ExecInsert(row), 0);
    }
    AsANewProcess();
  }
  void TearDown() override { AsANewProcess(); }

  // Runs the statement under VELM_SYNC=full and the Env `crash`.
  static int RunSynced(CrashEnv& crash) {
    RunOptions options;
    options.syncFull = true;
    SetRunOptions(options);
    ScopedEnv scoped(&crash);
    const int result = GetParam().run();
    crash.CrashNow();
    SetRunOptions(RunOptions{});
    return result;
  }

  ScopedTempDir dir_;
};

TEST_P(CrashOrderTest, APowerLossAnywhereLeavesTheTableBeforeOrAfterTheStatement) {
  const DirectoryImage start = TakeDirectoryImage();
  const DirectoryImage before = TableFiles(start);
  long events = 0;
  {
    CrashEnv clean(1L << 40);
    ASSERT_EQ(RunSynced(clean), 0);
    events = clean.events();
  }
  AsANewProcess();
  const DirectoryImage after = TableFiles(TakeDirectoryImage());
  ASSERT_NE(before, after);
  ASSERT_GT(events, 3);

  // Which unsynced files the system wrote back before the power went: each
  // set of the table files (the journal as synced), or the journal alone.
  const std::vector<std::string> tableFiles = {"t.dat", "t.bmp", "t.ix0", "t.ix1"};
  std::vector<std::set<std::string>> writtenBack;
  for (unsigned set = 0; set < (1u << tableFiles.size()); ++set) {
    std::set<std::string>& names = writtenBack.emplace_back();
    for (std::size_t i = 0; i < tableFiles.size(); ++i) {
      if (set & (1u << i)) names.insert(tableFiles[i]);
    }
  }
  writtenBack.push_back({"t.jnl"});

  int endedBefore = 0;
  int endedAfter = 0;
  int recovered = 0;  // a crash image that was neither until rolled back
  // Just before each operation, and after the last.
  for (long crashAt = 1; crashAt <= events + 1; ++crashAt) {
    PutDirectoryImage(start);
    CrashEnv crash(crashAt);
    static_cast<void>(RunSynced(crash));
    AsANewProcess();
    std::set<DirectoryImage> tried;
    for (const std::set<std::string>& back : writtenBack) {
      const DirectoryImage image =
          crash.Image([&back](const std::string& name) { return back.count(name) > 0; });
      if (!tried.insert(image).second) continue;
      std::string names;
      for (const std::string& name : back) names += " " + name;
      SCOPED_TRACE(::testing::Message() << "power lost at operation " << crashAt << " of " << events
                                        << ", written back:" << names);
      PutDirectoryImage(image);
      const DirectoryImage lost = TableFiles(image);
      if (lost != before && lost != after) ++recovered;
      // The next open rolls a live journal back.
      TableSchema* table = TableOpen("t");
      ASSERT_NE(table, nullptr);
      ASSERT_EQ(TableClose(table), 0);
      AsANewProcess();
      const DirectoryImage now = TakeDirectoryImage();
      EXPECT_FALSE(JournalLive(now));
      const DirectoryImage files = TableFiles(now);
      EXPECT_TRUE(files == before || files == after);
      endedBefore += files == before;
      endedAfter += files == after;
    }
  }
  // Both ends were met, and some crash images needed the journal.
  EXPECT_GT(endedBefore, 0);
  EXPECT_GT(endedAfter, 0);
  EXPECT_GT(recovered, 0);
}

INSTANTIATE_TEST_SUITE_P(Statements, CrashOrderTest,
                         ::testing::Values(Case{"InsertOneRow", InsertOneRow},
                                           Case{"UpdateManyRows", UpdateManyRows},
                                           Case{"DeleteManyRows", DeleteManyRows}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velm
