// Tables kept open between statements: reuse, the checks that make a changed
// table open afresh, the bound, identity through another name, and failure
// codes that do not depend on the cache.
#include "table/table_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "index/index_state.h"
#include "storage/data_file.h"
#include "table/row_ops.h"
#include "table/table.h"
#include "table/table_handle.h"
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

// Counts the files opened.
class OpenCountEnv : public EnvWrapper {
 public:
  int opens = 0;
  int Open(const std::string& path, unsigned flags) override {
    ++opens;
    return EnvWrapper::Open(path, flags);
  }
};

// Every case runs with kept tables watched through change notices and with
// kept tables looked at (VELM_TABLE_WATCH=0).
class TableCacheTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TableCacheSetEnabled(true);
    TableCacheSetWatch(GetParam());
  }
  void TearDown() override {
    TableCacheSetEnabled(true);
    TableCacheSetWatch(true);
  }

  // A table with a key column a char(8) under a non-unique index.
  // As CREATE TABLE does, the cached tables are closed first.
  static void MakeTable(const std::string& name) {
    TableCacheCloseAll();
    WriteSchemaFile(name, {{"a", kTypeChar, 8}, {"b", kTypeChar, 4}}, {{1, {0}}});
    ASSERT_EQ(TableClose(TableCreate(name)), 0);
  }
  // One statement: open, insert rows, close.
  static void InsertRows(const std::string& name, int first, int count) {
    TableSchema* schema = TableOpen(name);
    ASSERT_NE(schema, nullptr);
    for (int i = first; i < first + count; ++i) {
      std::string record = std::to_string(i * 7919 % 100000);
      record.resize(12, '\0');
      std::int32_t n;
      ASSERT_EQ(RowInsert(*schema, std::as_bytes(std::span(record)), &n), 0);
    }
    ASSERT_EQ(TableClose(schema), 0);
  }
  static std::vector<Bytes> Files(const std::string& name) {
    return {ReadFileBytes(name + ".scm"), ReadFileBytes(name + ".dat"),
            ReadFileBytes(name + ".bmp"), ReadFileBytes(name + ".ix0")};
  }
  // As Files, but a file the cached table keeps open is read through its
  // own descriptor: opening a leased file elsewhere would break the lease
  // and have the table read afresh.
  static std::vector<Bytes> FilesOfCachedTable(const std::string& name) {
    if (TableCache().tables.size() != 1) return Files(name);
    const TableHandle& handle = *TableCache().tables[0].schema->handle;
    const auto read = [](int fd) {
      Bytes bytes(static_cast<std::size_t>(CurrentEnv().Length(fd)));
      EXPECT_EQ(CurrentEnv().ReadAt(fd, 0, std::as_writable_bytes(std::span(bytes))),
                static_cast<std::int64_t>(bytes.size()));
      return bytes;
    };
    return {ReadFileBytes(name + ".scm"), read(handle.dataFiles.dataDescriptor),
            read(handle.dataFiles.bitmapDescriptor),
            read(handle.indexHandles[0]->file.descriptor.fd())};
  }
  // Opens and closes `name`, counting the files opened on the way.
  static int OpensFor(const std::string& name, TableSchema** opened = nullptr) {
    OpenCountEnv env;
    ScopedEnv scoped(&env);
    TableSchema* schema = TableOpen(name);
    EXPECT_NE(schema, nullptr);
    if (opened != nullptr) *opened = schema;
    EXPECT_EQ(TableClose(schema), 0);
    return env.opens;
  }

  ScopedTempDir dir_;
};

TEST_P(TableCacheTest, StatementsOnAKeptTableLeaveTheBytesOfOpenAndClose) {
  // Enough rows over many statements for splits of the index.  New nodes
  // keep bytes of what their slot held before, so both runs start from the
  // same empty block cache.
  const auto run = [](bool cached, const std::string& name) {
    TableCacheSetEnabled(cached);
    IndexLayer().cache = BlockCache{};
    fs::create_directory(fs::path(name).parent_path());
    MakeTable(name);
    std::vector<std::vector<Bytes>> after;
    for (int statement = 0; statement < 40; ++statement) {
      InsertRows(name, statement * 10, 10);
      after.push_back(cached ? FilesOfCachedTable(name) : Files(name));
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

TEST_P(TableCacheTest, AChangedFileOpensTheTableAfresh) {
  // A leased file changes only through the table's own descriptor or after
  // an open that breaks the lease; setting its modification time alone
  // changes no byte of it, and whether that is seen does not matter.
  struct Case {
    const char* name;
    void (*change)();
    bool seenWhenLeased;
  };
  static const Case kCases[] = {
      {"schema times", [] { fs::last_write_time("t.scm", fs::last_write_time("t.scm") + 1s); },
       true},
      {"bitmap times", [] { fs::last_write_time("t.bmp", fs::last_write_time("t.bmp") - 1s); },
       false},
      {"bitmap mode",
       [] { fs::permissions("t.bmp", fs::perms::others_write, fs::perm_options::add); }, true},
      {"data grown",
       [] {
         Bytes dat = ReadFileBytes("t.dat");
         dat.push_back(0);
         WriteFileBytes("t.dat", dat);
       },
       true},
      {"index replaced by a copy",
       [] {
         fs::copy_file("t.ix0", "copy");
         fs::rename("copy", "t.ix0");
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeTable("t");
    InsertRows("t", 0, 3);
    ASSERT_EQ(OpensFor("t"), 0);
    ASSERT_EQ(TableCache().tables.size(), 1u);
    const bool leased = TableCache().tables[0].leased;
    c.change();
    if (leased && !c.seenWhenLeased) {
      static_cast<void>(OpensFor("t"));
    } else {
      EXPECT_GT(OpensFor("t"), 0);
    }
    EXPECT_EQ(OpensFor("t"), 0);  // and kept again
  }
}

TEST_P(TableCacheTest, ARowStoredByAnotherHandleIsSeenAndKept) {
  MakeTable("t");
  InsertRows("t", 0, 1);
  // Another program's statement: the files are changed behind the cache.
  TableSchema* other = TableOpenUncached("t");
  ASSERT_NE(other, nullptr);
  std::int32_t n;
  const std::string record("other\0\0\0abc\0", 12);
  ASSERT_EQ(RowInsert(*other, std::as_bytes(std::span(record)), &n), 0);
  ASSERT_EQ(TableClose(other), 0);
  EXPECT_EQ(n, 1);
  // Our next statement stores its row after it, not over it.
  InsertRows("t", 1, 1);
  EXPECT_EQ(ReadFileBytes("t.bmp").back(), 0xE0);
}

TEST_P(TableCacheTest, AtMostEightTablesTheLeastRecentlyUsedGoes) {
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

TEST_P(TableCacheTest, TwoNamesOfTheSameFilesAreOneTable) {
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

TEST_P(TableCacheTest, ATableNamedTwiceInOneStatementIsOpenedTwice) {
  MakeTable("t");
  InsertRows("t", 0, 2);
  TableSchema* a = TableOpen("t");
  TableSchema* b = TableOpen("t");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a->handle->dataFiles.dataDescriptor, b->handle->dataFiles.dataDescriptor);
  const bool leased = TableCache().tables.size() == 1 && TableCache().tables[0].leased;
  EXPECT_EQ(TableClose(b), 0);
  EXPECT_EQ(TableClose(a), 0);
  // A leased table gave up its leases for the second opening, through which
  // its files could change unnoticed: it is read afresh once.
  if (leased) {
    EXPECT_TRUE(TableCache().tables.empty());
    EXPECT_GT(OpensFor("t"), 0);
  }
  EXPECT_EQ(TableCache().tables.size(), 1u);
  EXPECT_EQ(OpensFor("t"), 0);
}

TEST_P(TableCacheTest, FailureCodesAreThoseOfAnOpenOutsideTheCache) {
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

TEST_P(TableCacheTest, SwitchedOffEveryStatementOpensTheFiles) {
  MakeTable("t");
  TableCacheSetEnabled(false);
  OpensFor("t");
  EXPECT_GT(OpensFor("t"), 0);
  EXPECT_TRUE(TableCache().tables.empty());
  EXPECT_FALSE(IndexLayer().mirror.enabled());
}

INSTANTIATE_TEST_SUITE_P(WatchedOrLookedAt, TableCacheTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Watched" : "LookedAt";
                         });

}  // namespace
}  // namespace velm
