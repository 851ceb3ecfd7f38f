// Tables kept open between statements: reuse, no look at the files while the
// table's lock is held, the checks that make a changed table open afresh once
// the lock was let go (the change stamp of the lock file, the state of the
// files), the bound, identity through another name, failure codes that do
// not depend on the cache, and the kept table's states.
#include "table/table_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/statement_journal.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "table/row_ops.h"
#include "table/table.h"
#include "table/table_handle.h"
#include "table/table_lock.h"
#include "tests/index/schema_layout.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;
using testing::WriteSchemaFile;

// Counts the files opened and looked at.
class CountingEnv : public EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(&CurrentEnv()) {}
  int opens = 0;
  int looks = 0;
  int Open(const std::string& path, unsigned flags) override {
    ++opens;
    return EnvWrapper::Open(path, flags);
  }
  bool StatPath(const std::string& path, FileState* out) override {
    ++looks;
    return EnvWrapper::StatPath(path, out);
  }
};

// A clock too coarse to tell two writes apart: every file shows the same
// modification and change times, whatever was written.
class CoarseTimesEnv : public EnvWrapper {
 public:
  bool StatPath(const std::string& path, FileState* out) override {
    return Coarse(EnvWrapper::StatPath(path, out), out);
  }
  bool StatFile(int fd, FileState* out) override {
    return Coarse(EnvWrapper::StatFile(fd, out), out);
  }

 private:
  static bool Coarse(bool found, FileState* out) {
    out->modifiedNs = out->changedNs = 0;
    return found;
  }
};

class TableCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { TableCacheSetEnabled(true); }
  void TearDown() override { TableCacheSetEnabled(true); }

  // A table with a key column a char(8) under a non-unique index.
  // As CREATE TABLE does, the cached tables are closed first.
  static void MakeTable(const std::string& name) {
    TableCacheCloseAll();
    WriteSchemaFile(name, {{"a", kTypeChar, 8}, {"b", kTypeChar, 4}}, {{1, {0}}});
    ASSERT_EQ(TableClose(TableCreate(name)), 0);
  }
  static void Insert(TableSchema& schema, const std::string& key) {
    std::string record = key;
    record.resize(12, '\0');
    std::int32_t n;
    ASSERT_EQ(RowInsert(schema, std::as_bytes(std::span(record)), &n), 0);
  }
  // One statement: open, insert rows, close, journaled as INSERT is.
  static void InsertRows(const std::string& name, int first, int count) {
    const StatementJournalScope journal;
    TableSchema* schema = TableOpen(name);
    ASSERT_NE(schema, nullptr);
    for (int i = first; i < first + count; ++i) Insert(*schema, std::to_string(i * 7919 % 100000));
    ASSERT_EQ(TableClose(schema), 0);
  }
  // The run lets every table go, as before it waits for input.
  static void LetGo() { TheRunLocks().ReleaseAll(); }
  // Another run of ours inserts a row: under the table's exclusive lock,
  // through an opening of its own.
  static void InsertAsAnotherRun(const std::string& name, const std::string& key) {
    LetGo();
    ASSERT_EQ(LockTable(name, LockMode::kExclusive), 0);
    TableSchema* other = TableOpenUncached(name);
    ASSERT_NE(other, nullptr);
    Insert(*other, key);
    ASSERT_EQ(TableClose(other), 0);
    LetGo();
  }
  static std::vector<Bytes> Files(const std::string& name) {
    return {ReadFileBytes(name + ".scm"), ReadFileBytes(name + ".dat"),
            ReadFileBytes(name + ".bmp"), ReadFileBytes(name + ".ix0")};
  }
  // Opens and closes `name`, counting the files opened (and looked at by
  // name) on the way.
  static int OpensFor(const std::string& name, TableSchema** opened = nullptr,
                      int* looks = nullptr) {
    CountingEnv env;
    ScopedEnv scoped(&env);
    TableSchema* schema = TableOpen(name);
    EXPECT_NE(schema, nullptr);
    if (opened != nullptr) *opened = schema;
    EXPECT_EQ(TableClose(schema), 0);
    if (looks != nullptr) *looks = env.looks;
    return env.opens;
  }

  ScopedTempDir dir_;
};

TEST_F(TableCacheTest, StatementsOnAKeptTableLeaveTheBytesOfOpenAndClose) {
  // Enough rows over many statements for splits of the index; both runs
  // start from the same empty block cache.
  const auto run = [](bool cached, const std::string& name) {
    TableCacheSetEnabled(cached);
    IndexLayer().cache = BlockCache{};
    fs::create_directory(fs::path(name).parent_path());
    MakeTable(name);
    std::vector<std::vector<Bytes>> after;
    for (int statement = 0; statement < 40; ++statement) {
      InsertRows(name, statement * 10, 10);
      after.push_back(Files(name));
      if (statement % 3 == 0) LetGo();
    }
    return after;
  };
  const auto plain = run(false, "off/t");
  const auto cached = run(true, "on/t");
  ASSERT_EQ(plain.size(), cached.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i], cached[i]) << i;
  EXPECT_GT(cached.back()[3].size(), 3000u);  // the index has split
  EXPECT_EQ(OpensFor("on/t"), 0);             // kept open: no file opened again
}

TEST_F(TableCacheTest, TheFilesAreLookedAtOnlyWhenTheLockWasLetGo) {
  MakeTable("t");
  InsertRows("t", 0, 3);
  int looks = -1;
  // Held without a break since the last statement: nothing looked at,
  // after reading or after writing.
  EXPECT_EQ(OpensFor("t", nullptr, &looks), 0);
  EXPECT_EQ(looks, 0);
  InsertRows("t", 3, 1);
  EXPECT_EQ(OpensFor("t", nullptr, &looks), 0);
  EXPECT_EQ(looks, 0);
  // Taken afresh: every file is looked at, and nothing opened.
  LetGo();
  EXPECT_EQ(OpensFor("t", nullptr, &looks), 0);
  EXPECT_EQ(looks, 4);  // schema, bitmap, data, index
  EXPECT_EQ(OpensFor("t", nullptr, &looks), 0);
  EXPECT_EQ(looks, 0);
}

TEST_F(TableCacheTest, AChangeByAProgramThatTakesNoLockIsSeenOnceTheLockWasLetGo) {
  struct Case {
    const char* name;
    void (*change)(const std::vector<Bytes>& earlier);
  };
  static const Case kCases[] = {
      {"schema times",
       [](const std::vector<Bytes>&) {
         fs::last_write_time("t.scm", fs::last_write_time("t.scm") + 1s);
       }},
      {"bitmap times",
       [](const std::vector<Bytes>&) {
         fs::last_write_time("t.bmp", fs::last_write_time("t.bmp") - 1s);
       }},
      {"bitmap mode",
       [](const std::vector<Bytes>&) {
         fs::permissions("t.bmp", fs::perms::others_write, fs::perm_options::add);
       }},
      {"data grown",
       [](const std::vector<Bytes>&) {
         Bytes dat = ReadFileBytes("t.dat");
         dat.push_back(0);
         WriteFileBytes("t.dat", dat);
       }},
      {"index replaced by a copy",
       [](const std::vector<Bytes>&) {
         fs::copy_file("t.ix0", "copy");
         fs::rename("copy", "t.ix0");
       }},
      // A restore: the earlier bytes written over the same files, of the
      // same lengths.
      {"earlier bytes restored in place",
       [](const std::vector<Bytes>& earlier) {
         WriteFileBytes("t.dat", earlier[1]);
         WriteFileBytes("t.bmp", earlier[2]);
         WriteFileBytes("t.ix0", earlier[3]);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeTable("t");
    InsertRows("t", 0, 1);
    const std::vector<Bytes> earlier = Files("t");
    InsertRows("t", 1, 2);
    ASSERT_EQ(OpensFor("t"), 0);
    LetGo();
    c.change(earlier);
    EXPECT_GT(OpensFor("t"), 0);
    EXPECT_EQ(OpensFor("t"), 0);  // and kept again
  }
  // The restored table is what the next statement works on.
  InsertRows("t", 5, 1);
  EXPECT_EQ(ReadFileBytes("t.bmp").back(), 0xC0);
}

TEST_F(TableCacheTest, AnotherRunsChangeIsSeenByItsStampWhereTheFilesLookTheSame) {
  // Sizes stay (the data file has room for eight records) and the clock
  // does not tell the writes apart: only the change stamp can.
  CoarseTimesEnv coarse;
  ScopedEnv scoped(&coarse);
  MakeTable("t");
  InsertRows("t", 0, 1);
  LetGo();
  ASSERT_EQ(OpensFor("t"), 0);  // unchanged: kept
  const std::vector<Bytes> before = Files("t");
  InsertAsAnotherRun("t", "other");
  ASSERT_EQ(Files("t")[1].size(), before[1].size());
  ASSERT_EQ(Files("t")[2].size(), before[2].size());
  // Our next statement stores its row after the other run's, not over it.
  EXPECT_GT(OpensFor("t"), 0);
  InsertRows("t", 1, 1);
  EXPECT_EQ(ReadFileBytes("t.bmp").back(), 0xE0);
  LetGo();
  EXPECT_EQ(OpensFor("t"), 0);  // our own change moved no stamp behind us
}

TEST_F(TableCacheTest, AtMostEightTablesTheLeastRecentlyUsedGoes) {
  const int count = static_cast<int>(kTableCacheSize) + 1;
  // Built by appending: GCC 12 at -O3 warns falsely on "t" + std::to_string(i).
  const auto name = [](int i) {
    std::string n = "t";
    n += std::to_string(i);
    return n;
  };
  for (int i = 0; i < count; ++i) MakeTable(name(i));
  for (int i = 0; i < count; ++i) OpensFor(name(i));
  EXPECT_EQ(TableCache().tables.size(), kTableCacheSize);
  EXPECT_EQ(OpensFor("t8"), 0);
  EXPECT_GT(OpensFor("t0"), 0);  // was pushed out by t8
  EXPECT_GT(OpensFor("t1"), 0);  // pushed out by t0 just now
  EXPECT_EQ(OpensFor("t8"), 0);
}

TEST_F(TableCacheTest, TwoNamesOfTheSameFilesAreOneTable) {
  fs::create_directory("d");
  fs::create_directory_symlink("d", "e");
  MakeTable("d/t");
  TableSchema* first = nullptr;
  TableSchema* second = nullptr;
  OpensFor("d/t", &first);
  EXPECT_EQ(OpensFor("e/t", &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(TableCache().tables.size(), 1u);
}

TEST_F(TableCacheTest, ATableNamedTwiceInOneStatementIsOpenedTwiceAndReadAfresh) {
  MakeTable("t");
  InsertRows("t", 0, 2);
  TableSchema* a = TableOpen("t");
  TableSchema* b = TableOpen("t");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a->handle->dataFiles.dataDescriptor, b->handle->dataFiles.dataDescriptor);
  Insert(*b, "second");
  EXPECT_EQ(TableClose(b), 0);
  EXPECT_EQ(TableClose(a), 0);
  // The files changed through the second opening: the kept table is read
  // afresh once, lock or no lock, and sees the row.
  EXPECT_TRUE(TableCache().tables.empty());
  EXPECT_GT(OpensFor("t"), 0);
  InsertRows("t", 2, 1);
  EXPECT_EQ(ReadFileBytes("t.bmp").back(), 0xF0);
  EXPECT_EQ(TableCache().tables.size(), 1u);
  EXPECT_EQ(OpensFor("t"), 0);
}

TEST_F(TableCacheTest, FailureCodesAreThoseOfAnOpenOutsideTheCache) {
  struct Case {
    const char* name;
    void (*breakIt)();
    Status code;
  };
  static const Case kCases[] = {
      {"index file missing", [] { fs::remove("t.ix0"); }, status::kIndexOpenClose},
      {"index file short", [] { WriteFileBytes("t.ix0", Bytes(100)); }, status::kIndexRead},
      {"data file missing", [] { fs::remove("t.dat"); }, status::kOpenFailed},
      {"bitmap header damaged",
       [] {
         WriteFileBytes("t.bmp", Bytes{0, 0, 1, 0, 0});
       },
       status::kOpenFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeTable("t");
    InsertRows("t", 0, 3);
    ASSERT_EQ(OpensFor("t"), 0);
    LetGo();
    c.breakIt();
    IndexLayer().lastError = status::kOk;
    EXPECT_EQ(TableOpen("t"), nullptr);
    EXPECT_EQ(IndexLayer().lastError, c.code);
    IndexLayer().lastError = status::kOk;
    EXPECT_EQ(TableOpenUncached("t"), nullptr);
    EXPECT_EQ(IndexLayer().lastError, c.code);
    EXPECT_TRUE(TableCache().tables.empty());
  }
}

TEST_F(TableCacheTest, SwitchedOffEveryStatementOpensTheFiles) {
  MakeTable("t");
  TableCacheSetEnabled(false);
  OpensFor("t");
  EXPECT_GT(OpensFor("t"), 0);
  EXPECT_TRUE(TableCache().tables.empty());
  EXPECT_FALSE(IndexLayer().mirror.enabled());
}

TEST(KeptTableStateTest, OnlyTheListedMovesAreMade) {
  CachedTable table;
  EXPECT_EQ(table.state, KeptState::kInUse);  // as a newly opened table is
  MoveKeptTable(table, KeptState::kIdle);
  MoveKeptTable(table, KeptState::kInUse);
  MoveKeptTable(table, KeptState::kInUseStale);
  EXPECT_EQ(table.state, KeptState::kInUseStale);
#ifdef NDEBUG
  GTEST_SKIP() << "the moves are checked in debug builds only";
#else
  struct Case {
    KeptState from;
    KeptState to;
  };
  for (const Case& c :
       {Case{KeptState::kIdle, KeptState::kIdle}, Case{KeptState::kIdle, KeptState::kInUseStale},
        Case{KeptState::kInUse, KeptState::kInUse}, Case{KeptState::kInUseStale, KeptState::kIdle},
        Case{KeptState::kInUseStale, KeptState::kInUse}}) {
    table.state = c.from;
    EXPECT_DEATH(MoveKeptTable(table, c.to), "kept table moved from state")
        << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to);
  }
#endif
}

}  // namespace
}  // namespace velm
