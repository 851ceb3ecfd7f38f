// Kept tables told apart by change notices: a statement's own writes leave
// only the table it wrote through usable as it is, any other notice (on a
// file, on a name, lost notices) makes a table open afresh, and a table the
// notices cannot be trusted for is looked at instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "index/index_state.h"
#include "table/row_ops.h"
#include "table/table.h"
#include "table/table_cache.h"
#include "table/table_handle.h"
#include "table/table_watch.h"
#include "tests/index/schema_layout.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedTempDir;
using testing::WriteSchemaFile;

// Counts the files opened and looked at.
class CountingEnv : public EnvWrapper {
 public:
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
  bool StatFile(int fd, FileState* out) override {
    ++looks;
    return EnvWrapper::StatFile(fd, out);
  }
  bool StatEntry(const std::string& path, FileState* out) override {
    ++looks;
    return EnvWrapper::StatEntry(path, out);
  }
};

// Also counts the reads of the notices.
class NoticeReadCountingEnv : public CountingEnv {
 public:
  int reads = 0;
  bool NoticeRead(int notice, std::vector<Notice>* out) override {
    ++reads;
    return CountingEnv::NoticeRead(notice, out);
  }
};

// Change notices kept by the test: a write through a descriptor opened by a
// watched path sends that watch a modification notice, as the system does;
// the test sends the notices of other programs itself.
class FakeNoticeEnv : public CountingEnv {
 public:
  static constexpr int kNotice = 1000;
  bool noNotices = false;   // NoticeOpen fails
  bool watchFails = false;  // NoticeWatch fails
  bool remote = false;      // every file system is a network one
  bool readFails = false;
  bool leases = false;        // NoticeLease grants every lease
  std::vector<int> unleased;  // descriptors given to NoticeUnlease

  // Queues a notice for the watch of `path` (which must be watched).
  void Notify(const std::string& path, std::uint32_t kinds, const std::string& name = {}) {
    ASSERT_TRUE(watches_.count(path)) << path;
    pending_.push_back({watches_[path], kinds, name});
  }
  void NotifyLost() { pending_.push_back({-1, kNoticeOverflow, {}}); }
  // Another descriptor opened a leased file: every lease is given up.
  void BreakLeases() { pending_.push_back({-1, kNoticeLeaseBroken, {}}); }

  int NoticeOpen() override { return noNotices ? -1 : kNotice; }
  // As the system: a directory is watched only as itself, not through a
  // symbolic link.
  int NoticeWatch(int notice, const std::string& path, std::uint32_t kinds,
                  bool directory) override {
    EXPECT_EQ(notice, kNotice);
    if (watchFails) return -1;
    if (directory && (fs::is_symlink(path) || !fs::is_directory(path))) return -1;
    auto [it, added] = watches_.emplace(path, next_);
    if (added) ++next_;
    kinds_[it->second] = kinds;
    return it->second;
  }
  bool NoticeLease(int notice, int) override {
    EXPECT_EQ(notice, kNotice);
    return leases;
  }
  void NoticeUnlease(int fd) override { unleased.push_back(fd); }
  bool NoticeUnwatch(int, int watch) override {
    std::erase_if(watches_, [watch](const auto& w) { return w.second == watch; });
    pending_.push_back({watch, kNoticeEnded, {}});
    return true;
  }
  bool NoticeRead(int notice, std::vector<Notice>* out) override {
    EXPECT_EQ(notice, kNotice);
    if (readFails) return false;
    out->insert(out->end(), pending_.begin(), pending_.end());
    pending_.clear();
    return true;
  }
  bool LocalFile(int) override { return !remote; }
  bool LocalPath(const std::string&) override { return !remote; }

  int Open(const std::string& path, unsigned flags) override {
    const int fd = CountingEnv::Open(path, flags);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int Close(int fd) override {
    if (fd == kNotice) return 0;
    paths_.erase(fd);
    return CountingEnv::Close(fd);
  }
  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    const std::int64_t n = CountingEnv::Write(fd, buf);
    auto path = paths_.find(fd);
    if (n > 0 && path != paths_.end() && watches_.count(path->second)) {
      const int watch = watches_[path->second];
      if ((kinds_[watch] & kNoticeModified) != 0) pending_.push_back({watch, kNoticeModified, {}});
    }
    return n;
  }

 private:
  std::map<std::string, int> watches_;
  std::map<int, std::uint32_t> kinds_;
  std::map<int, std::string> paths_;
  std::vector<Notice> pending_;
  int next_ = 1;
};

class TableWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TableCacheSetEnabled(true);
    TableCacheSetWatch(true);
  }
  // The kept tables go while the fake notices are still in force.
  void TearDown() override { TableCacheSetWatch(true); }

  // A table with a key column a char(8) under a non-unique index, kept after
  // one statement.
  void MakeTable(const std::string& name) {
    TableCacheCloseAll();
    WriteSchemaFile(name, {{"a", kTypeChar, 8}, {"b", kTypeChar, 4}}, {{1, {0}}});
    ASSERT_EQ(TableClose(TableCreate(name)), 0);
  }
  static void Insert(TableSchema* schema, int key) {
    std::string record = std::to_string(key);
    record.resize(12, '\0');
    std::int32_t n;
    ASSERT_EQ(RowInsert(*schema, std::as_bytes(std::span(record)), &n), 0);
  }
  // One statement that opens `name`, inserts a row when `write`, and closes
  // it; returns the files it opened.
  int Statement(const std::string& name, bool write = false) {
    const int before = env_.opens;
    TableSchema* schema = TableOpen(name);
    EXPECT_NE(schema, nullptr);
    if (schema == nullptr) return -1;
    if (write) Insert(schema, ++key_);
    EXPECT_EQ(TableClose(schema), 0);
    return env_.opens - before;
  }
  // The files opened and looked at by a statement that only reads `name`.
  std::pair<int, int> Cost(const std::string& name) {
    const int looks = env_.looks;
    const int opens = Statement(name);
    return {opens, env_.looks - looks};
  }

  ScopedTempDir dir_;
  FakeNoticeEnv env_;
  ScopedEnv scoped_{&env_};
  int key_ = 0;
};

TEST_F(TableWatchTest, OwnWritesAreTakenAsOwnOnlyForTheTableWrittenThrough) {
  for (const char* t : {"a", "b", "c"}) {
    MakeTable(t);
  }
  for (const char* t : {"a", "b", "c"}) Statement(t, /*write=*/true);
  EXPECT_EQ(Cost("a"), std::make_pair(0, 0));  // kept, nothing looked at

  // One statement writes a and reads b; another program writes b and c in
  // the meantime.
  TableSchema* a = TableOpen("a");
  TableSchema* b = TableOpen("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Insert(a, 1000);
  env_.Notify("b.dat", kNoticeModified);
  env_.Notify("c.ix0", kNoticeModified);
  EXPECT_EQ(TableClose(b), 0);
  EXPECT_EQ(TableClose(a), 0);
  EXPECT_EQ(Cost("a"), std::make_pair(0, 0));
  EXPECT_GT(Statement("b"), 0);
  EXPECT_GT(Statement("c"), 0);
  EXPECT_EQ(Cost("b"), std::make_pair(0, 0));  // kept again

  // A statement that only reads a gets no exemption for a notice on a file
  // it did not write; neither does a notice other than a write.
  struct Case {
    const char* file;
    std::uint32_t kinds;
    bool write;
  };
  for (const Case& c :
       {Case{"a.dat", kNoticeModified, false}, Case{"a.bmp", kNoticeAttributes, true},
        Case{"a.scm", kNoticeModified, true}}) {
    SCOPED_TRACE(c.file);
    a = TableOpen("a");
    ASSERT_NE(a, nullptr);
    if (c.write) Insert(a, ++key_ + 5000);
    env_.Notify(c.file, c.kinds);
    EXPECT_EQ(TableClose(a), 0);
    EXPECT_GT(Statement("a"), 0);
  }
}

TEST_F(TableWatchTest, LeasedFilesAreNotWatchedForWritesAndABrokenLeaseReopensEveryTable) {
  env_.leases = true;
  MakeTable("a");
  MakeTable("b");
  Statement("a", /*write=*/true);
  Statement("b", /*write=*/true);
  ASSERT_EQ(TableCache().tables.size(), 2u);
  EXPECT_TRUE(TableCache().tables[0].leased);
  // Own writes to leased files cause no notice: both kept, nothing looked at.
  Statement("a", /*write=*/true);
  EXPECT_EQ(Cost("a"), std::make_pair(0, 0));
  EXPECT_EQ(Cost("b"), std::make_pair(0, 0));
  // A write by someone who broke the leases.
  env_.BreakLeases();
  EXPECT_GT(Statement("a"), 0);
  EXPECT_GT(Statement("b"), 0);
  EXPECT_EQ(Cost("a"), std::make_pair(0, 0));

  // Named twice in one statement: the kept table's leases go before the
  // second opening, and the table is read afresh after the statement.
  TableSchema* first = TableOpen("a");
  ASSERT_NE(first, nullptr);
  const int data = first->handle->dataFiles.dataDescriptor;
  TableSchema* second = TableOpen("a");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(std::find(env_.unleased.begin(), env_.unleased.end(), data), env_.unleased.end());
  Insert(second, 9000);
  EXPECT_EQ(TableClose(second), 0);
  EXPECT_EQ(TableClose(first), 0);
  EXPECT_GT(Statement("a"), 0);
  EXPECT_EQ(Cost("b"), std::make_pair(0, 0));  // its leases were never broken
}

TEST_F(TableWatchTest, ANoticeOnANameOnTheWayReopensOnlyTheTablesBehindIt) {
  fs::create_directory("d");
  MakeTable("d/t");
  MakeTable("u");
  Statement("d/t");
  Statement("u");
  struct Case {
    const char* directory;
    std::uint32_t kinds;
    const char* name;
  };
  for (const Case& c : {Case{"d", kNoticeMovedTo, "t.scm"}, Case{"d", kNoticeCreated, "t.ix4"},
                        Case{"d", kNoticeDeleted, "t.dat"}, Case{".", kNoticeMovedFrom, "d"},
                        Case{"d", kNoticeMovedSelf, ""}}) {
    SCOPED_TRACE(std::string(c.directory) + " " + c.name);
    env_.Notify(c.directory, c.kinds, c.name);
    EXPECT_GT(Statement("d/t"), 0);
    EXPECT_EQ(Cost("u"), std::make_pair(0, 0));
    EXPECT_EQ(Cost("d/t"), std::make_pair(0, 0));
  }
  // Other entries of the same directories touch nothing.
  env_.Notify("d", kNoticeCreated, "t.scm.new");
  env_.Notify(".", kNoticeDeleted, "other.dat");
  EXPECT_EQ(Cost("d/t"), std::make_pair(0, 0));
  EXPECT_EQ(Cost("u"), std::make_pair(0, 0));
}

TEST_F(TableWatchTest, NoticesThatCannotBePlacedReopenEveryTable) {
  struct Case {
    const char* name;
    void (*spoil)(FakeNoticeEnv&);
  };
  static const Case kCases[] = {
      {"notices lost", [](FakeNoticeEnv& env) { env.NotifyLost(); }},
      {"read failed", [](FakeNoticeEnv& env) { env.readFails = true; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeTable("a");
    MakeTable("b");
    Statement("a");
    Statement("b");
    c.spoil(env_);
    EXPECT_GT(Statement("a"), 0);
    env_.readFails = false;
    EXPECT_GT(Statement("b"), 0);
    EXPECT_EQ(Cost("a"), std::make_pair(0, 0));
  }
}

TEST_F(TableWatchTest, WithoutTrustworthyNoticesTheFilesAreLookedAt) {
  struct Case {
    const char* name;
    bool FakeNoticeEnv::*flag;
  };
  static const Case kCases[] = {
      {"no notices", &FakeNoticeEnv::noNotices},
      {"watch refused", &FakeNoticeEnv::watchFails},
      {"network file system", &FakeNoticeEnv::remote},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    env_.*c.flag = true;
    MakeTable("a");
    Statement("a", /*write=*/true);
    const auto [opens, looks] = Cost("a");
    EXPECT_EQ(opens, 0);
    EXPECT_GT(looks, 0);
    fs::last_write_time("a.bmp", fs::last_write_time("a.bmp") + 1s);
    EXPECT_GT(Statement("a"), 0);
    env_.*c.flag = false;
  }
}

TEST_F(TableWatchTest, ANameThroughASymbolicLinkIsLookedUpEveryTime) {
  fs::create_directory("d1");
  fs::create_directory("d2");
  fs::create_directory_symlink("d1", "cur");
  MakeTable("d1/t");
  MakeTable("d2/t");
  TableSchema* first = TableOpen("cur/t");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(TableClose(first), 0);
  const auto [opens, looks] = Cost("cur/t");
  EXPECT_EQ(opens, 0);
  EXPECT_GT(looks, 0);
  // Pointed elsewhere, with no notice for it: the other table.
  fs::remove("cur");
  fs::create_directory_symlink("d2", "cur");
  TableSchema* second = TableOpen("cur/t");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  ASSERT_EQ(TableClose(second), 0);
}

TEST(TableWatchSystemTest, AKeptTableIsReusedWithoutALookAndSeesAnotherWriter) {
  ScopedTempDir dir;
  if (!PosixEnv().LocalPath(".")) GTEST_SKIP() << "no notices on this file system";
  TableCacheSetEnabled(true);
  TableCacheSetWatch(true);
  TableCacheCloseAll();
  WriteSchemaFile("t", {{"a", kTypeChar, 8}, {"b", kTypeChar, 4}}, {{1, {0}}});
  ASSERT_EQ(TableClose(TableCreate("t")), 0);
  NoticeReadCountingEnv env;
  // Statements that each insert the row `prefix` followed by a digit.
  const auto insertRows = [&env](char prefix, int statements) {
    ScopedEnv scoped(&env);
    for (int statement = 0; statement < statements; ++statement) {
      TableSchema* schema = TableOpen("t");
      ASSERT_NE(schema, nullptr);
      std::string record(12, '\0');
      record[0] = prefix;
      record[1] = static_cast<char>('0' + statement);
      std::int32_t n;
      ASSERT_EQ(RowInsert(*schema, std::as_bytes(std::span(record)), &n), 0);
      ASSERT_EQ(TableClose(schema), 0);
    }
  };
  insertRows('k', 3);
  ASSERT_FALSE(TableCache().tables.empty());
  ASSERT_TRUE(TableCache().tables[0].watched);
  const int opens = env.opens;
  const int looks = env.looks;
  const int reads = env.reads;
  insertRows('m', 2);
  EXPECT_EQ(env.opens, opens);
  EXPECT_EQ(env.looks, looks);
  // Where the system grants leases, the kept table's own writes cause no
  // notice and nothing else happened: the notices are not even read.
  ASSERT_EQ(TableCache().tables.size(), 1u);
  if (testing::SystemGrantsLeases()) {
    EXPECT_TRUE(TableCache().tables[0].leased);
    EXPECT_EQ(env.reads, reads);
  }
  // Another writer (here an opening of the files outside the cache, which
  // breaks the leases): the kept table is read afresh and its row not lost.
  TableSchema* other = TableOpenUncached("t");
  ASSERT_NE(other, nullptr);
  std::string record("other", 5);
  record.resize(12, '\0');
  std::int32_t n;
  ASSERT_EQ(RowInsert(*other, std::as_bytes(std::span(record)), &n), 0);
  ASSERT_EQ(TableClose(other), 0);
  {
    ScopedEnv scoped(&env);
    TableSchema* schema = TableOpen("t");
    ASSERT_NE(schema, nullptr);
    ASSERT_EQ(RowInsert(*schema, std::as_bytes(std::span(record)), &n), 0);
    EXPECT_EQ(n, 6);  // after k0, k1, k2, m0, m1 and the other writer's row 5
    ASSERT_EQ(TableClose(schema), 0);
  }
  EXPECT_GT(env.opens, opens);
  TableCacheCloseAll();
}

}  // namespace
}  // namespace velm
