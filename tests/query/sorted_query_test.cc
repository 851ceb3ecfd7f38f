// SortedQueryRun: the rows it writes to the response file and their order,
// the spill file of a large result, and the code it leaves in queryError for
// every way it fails.
#include "query/sorted_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "query/query_state.h"
#include "query/work_file.h"
#include "tests/query/query_fixture.h"
#include "tests/query/sort_passes.h"
#include "tests/support/scoped_tmp.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using testing::CreateTable;
using testing::Values;

using testing::ScopedTmp;

// Records the names of the files it opens.
class OpenLog : public EnvWrapper {
 public:
  std::vector<std::string> opened;
  int Open(const std::string& path, unsigned flags) override {
    opened.push_back(path);
    return EnvWrapper::Open(path, flags);
  }
};

struct Outcome {
  bool ok = false;
  Status code = 0;
  std::int32_t rowCount = -1;
  std::int32_t rowLength = -1;
  std::vector<std::uint8_t> bytes;  // the response file
};

// Runs the query into a fresh response file in "resp/".
Outcome RunSorted(std::string_view text) {
  Outcome out;
  WorkFile response = CreateWorkFile("resp/");
  EXPECT_EQ(response.result, WorkFileResult::kCreated);
  QueryEngine().queryError = -7;
  ResultLayoutPtr layout = SortedQueryRun(text, response.file);
  out.ok = layout != nullptr;
  out.code = QueryEngine().queryError;
  if (layout) {
    out.rowCount = layout->rowCount;
    out.rowLength = layout->rowLength;
  }
  out.bytes = testing::ReadFileBytes(response.name);
  (void)response.file.Close();
  fs::remove(response.name);
  return out;
}

// The response rows as texts: each field up to its first zero byte, fields
// joined by "|".
std::vector<std::string> Shown(const Outcome& out, const std::vector<int>& widths) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < out.bytes.size()) {
    std::string row;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) row += '|';
      const char* field = reinterpret_cast<const char*>(out.bytes.data()) + at;
      row.append(field, strnlen(field, static_cast<std::size_t>(widths[c])));
      at += static_cast<std::size_t>(widths[c]);
    }
    rows.push_back(row);
  }
  return rows;
}

class SortedQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory("resp"); }
  void TearDown() override { AllocFailureSwitch::Disarm(); }

  testing::ScopedTempDir dir_;
};

TEST_F(SortedQueryTest, OrdersOfOneAndSeveralKeys) {
  // name char(4), grp char(2), tag char(3): the tag tells the rows apart.
  CreateTable("t", {{"name", kTypeChar, 4}, {"grp", kTypeChar, 2}, {"tag", kTypeChar, 3}}, {},
              {{"b", "2", "r0"},
               {"a", "1", "r1"},
               {"b", "1", "r2"},
               {"ab", "2", "r3"},
               {"abc", "1", "r4"},
               {"B", "2", "r5"},
               {"a", "2", "r6"},
               {"a", "1", "r7"},
               {"B", "1", "r8"}});
  struct Case {
    const char* text;
    std::vector<std::string> tags;
  } cases[] = {
      // Byte order of zero-filled fields: "B" < "a" < "ab" < "abc" < "b".
      // With one key, equal rows come as the exchanges leave them: the a
      // rows r1 r6 r7 come out r6 r7 r1.
      {"select tag, name, grp from t order by name",
       {"r5", "r8", "r6", "r7", "r1", "r3", "r4", "r0", "r2"}},
      {"select tag, name, grp from t order by name desc",
       {"r0", "r2", "r4", "r3", "r1", "r6", "r7", "r5", "r8"}},
      // Several keys: rows equal on all of them keep their fetch order.
      {"select tag, name, grp from t order by grp, name",
       {"r8", "r1", "r7", "r4", "r2", "r5", "r6", "r3", "r0"}},
      {"select tag, name, grp from t order by grp desc, name",
       {"r5", "r6", "r3", "r0", "r8", "r1", "r7", "r4", "r2"}},
      {"select tag, name, grp from t order by grp, tag desc",
       {"r8", "r7", "r4", "r2", "r1", "r6", "r5", "r3", "r0"}},
  };
  for (const Case& c : cases) {
    Outcome out = RunSorted(c.text);
    ASSERT_TRUE(out.ok) << c.text << " code " << out.code;
    EXPECT_EQ(out.rowCount, 9);
    EXPECT_EQ(out.rowLength, 9);
    std::vector<std::string> tags;
    for (const std::string& row : Shown(out, {3, 4, 2})) tags.push_back(row.substr(0, 2));
    EXPECT_EQ(tags, c.tags) << c.text;
  }
}

// Random tables with many ties: the response must hold the rows in the
// order the sort passes give the rows as fetched (record order).
TEST_F(SortedQueryTest, RandomTablesFollowTheSortPasses) {
  std::mt19937 gen(11);
  const char* values[] = {"", "a", "ab", "b", "B", "\x82\xa0"};
  const char* oneByte[] = {"", "a", "b", "B"};  // for the one-byte column
  const int widths[] = {2, 3, 1};
  for (int table = 0; table < 30; ++table) {
    std::string name = "r" + std::to_string(table);
    std::vector<std::vector<std::string>> texts;
    const int rows = static_cast<int>(gen() % 40);
    for (int i = 0; i < rows; ++i) {
      texts.push_back({values[gen() % 6], values[gen() % 6], oneByte[gen() % 4]});
    }
    std::vector<Values> rowValues;
    for (const auto& t : texts) rowValues.push_back({t[0], t[1], t[2]});
    CreateTable(name, {{"x", kTypeChar, 2}, {"y", kTypeChar, 3}, {"z", kTypeChar, 1}}, {},
                rowValues);
    // The delivered rows, fields cut to their width and zero-filled.
    std::vector<testing::RowBytes> delivered;
    for (const auto& t : texts) {
      testing::RowBytes row(6);
      std::size_t at = 0;
      for (int c = 0; c < 3; ++c) {
        std::memcpy(row.data() + at, t[c].data(),
                    std::min<std::size_t>(t[c].size(), static_cast<std::size_t>(widths[c])));
        at += static_cast<std::size_t>(widths[c]);
      }
      delivered.push_back(row);
    }
    const std::size_t offsets[] = {0, 2, 5};
    const char* columnNames[] = {"x", "y", "z"};
    const int keyCount = 1 + static_cast<int>(gen() % 3);
    std::string text = "select * from " + name + " order by ";
    std::vector<SortField> fields;
    for (int k = 0; k < keyCount; ++k) {
      int c = static_cast<int>(gen() % 3);
      bool desc = gen() % 2 == 0;
      text += std::string(k ? ", " : "") + columnNames[c] + (desc ? " desc" : "");
      fields.push_back({offsets[c], static_cast<std::size_t>(widths[c]), desc});
    }
    std::vector<std::uint8_t> expected;
    for (std::uint32_t r : testing::PassOrder(delivered, fields)) {
      for (std::byte b : delivered[r]) expected.push_back(std::to_integer<std::uint8_t>(b));
    }
    Outcome out = RunSorted(text);
    ASSERT_TRUE(out.ok) << text;
    EXPECT_EQ(out.rowCount, rows);
    EXPECT_EQ(out.bytes, expected) << text;
  }
}

TEST_F(SortedQueryTest, NoRowAndOneRow) {
  ScopedTmp tmp("spill");
  fs::create_directory("spill");
  CreateTable("t", {{"a", kTypeChar, 4}}, {}, {{"x"}});
  OpenLog log;
  ScopedEnv scoped(&log);
  Outcome none = RunSorted("select a from t where a = \"y\" order by a");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.rowCount, 0);
  EXPECT_TRUE(none.bytes.empty());
  Outcome one = RunSorted("select a from t order by a desc");
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.rowCount, 1);
  EXPECT_EQ(one.bytes, (std::vector<std::uint8_t>{'x', 0, 0, 0}));
  for (const std::string& path : log.opened) EXPECT_EQ(path.find("spill/"), std::string::npos);
}

TEST_F(SortedQueryTest, QueryAndCompileFailures) {
  CreateTable("t", {{"a", kTypeChar, 4}, {"b", kTypeChar, 4}}, {}, {{"x", "y"}});
  struct Case {
    const char* text;
    Status code;
  } cases[] = {
      {"select a from nosuch order by a", 201},
      {"select from t order by a", 201},
      {"select a from t order by b", 4},  // not in the select list
      {"select a from t where a = x order by a", 4},
  };
  for (const Case& c : cases) {
    Outcome out = RunSorted(c.text);
    EXPECT_FALSE(out.ok) << c.text;
    EXPECT_EQ(out.code, c.code) << c.text;
  }
}

// 204-byte rows, 6,000 of them: 1,224,000 bytes, so 232,768 go to the spill
// file.  Key a cycles through 100 values so that ties are many.
class LargeResultTest : public SortedQueryTest {
 protected:
  static constexpr int kRows = 6000;
  void SetUp() override {
    SortedQueryTest::SetUp();
    fs::create_directory("spill");
    std::vector<std::string> a(kRows), b(kRows);
    std::vector<Values> rows;
    for (int i = 0; i < kRows; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "k%02d", (i * 37) % 100);
      a[i] = text;
      std::snprintf(text, sizeof text, "row%06d", i);
      b[i] = text;
      testing::RowBytes row(204);
      std::memcpy(row.data(), a[i].data(), a[i].size());
      std::memcpy(row.data() + 4, b[i].data(), b[i].size());
      delivered_.push_back(row);
    }
    for (int i = 0; i < kRows; ++i) rows.push_back({a[i], b[i]});
    CreateTable("big", {{"a", kTypeChar, 4}, {"b", kTypeChar, 200}}, {}, rows);
  }

  std::vector<std::uint8_t> Expected(const std::vector<SortField>& fields) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t r : testing::PassOrder(delivered_, fields)) {
      for (std::byte b : delivered_[r]) bytes.push_back(std::to_integer<std::uint8_t>(b));
    }
    return bytes;
  }

  std::vector<testing::RowBytes> delivered_;
};

TEST_F(LargeResultTest, SpillsToTmpAndLeavesNothingBehind) {
  ScopedTmp tmp("spill");
  OpenLog log;
  ScopedEnv scoped(&log);
  Outcome out = RunSorted("select a, b from big order by a desc");
  ASSERT_TRUE(out.ok) << out.code;
  EXPECT_EQ(out.rowCount, kRows);
  EXPECT_EQ(out.bytes, Expected({{0, 4, true}}));
  int spillFiles = 0;
  for (const std::string& path : log.opened) spillFiles += path.rfind("spill/st", 0) == 0;
  EXPECT_EQ(spillFiles, 1);
  EXPECT_TRUE(fs::is_empty("spill"));

  // Several keys through the spill file as well.
  out = RunSorted("select a, b from big order by a, b desc");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.bytes, Expected({{0, 4, false}, {4, 200, true}}));
  EXPECT_TRUE(fs::is_empty("spill"));
}

class FailingEnv : public testing::FaultEnv {
 public:
  std::string seekFailsOn;  // a path part: Seek fails on files opened under it
  std::vector<int> seekFailFds;
  int Open(const std::string& path, unsigned flags) override {
    int fd = FaultEnv::Open(path, flags);
    if (!seekFailsOn.empty() && path.find(seekFailsOn) != std::string::npos) {
      seekFailFds.push_back(fd);
    }
    return fd;
  }
  std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) override {
    for (int f : seekFailFds) {
      if (f == fd) return -1;
    }
    return FaultEnv::Seek(fd, offset, from);
  }
};

TEST_F(LargeResultTest, SpillAndResponseFailuresLeaveNoSpillFile) {
  const std::string text = "select a, b from big order by a";
  {
    // 1: TMP names a directory that does not exist.
    ScopedTmp tmp("no/such/dir");
    Outcome out = RunSorted(text);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, 1);
  }
  ScopedTmp tmp("spill");
  {
    // 201: a short write to the spill file.
    FailingEnv env;
    ScopedEnv scoped(&env);
    env.writeLimit = 100000;
    Outcome out = RunSorted(text);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, 201);
  }
  EXPECT_TRUE(fs::is_empty("spill"));
  {
    // 202: the response file takes fewer bytes than written; the spill file
    // is written in full before the response (the first 232,768 bytes).
    FailingEnv env;
    ScopedEnv scoped(&env);
    env.writeLimit = 232768 + 1000;
    Outcome out = RunSorted(text);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, 202);
  }
  EXPECT_TRUE(fs::is_empty("spill"));
  {
    // 99: the spill file cannot be positioned.
    FailingEnv env;
    ScopedEnv scoped(&env);
    env.seekFailsOn = "spill/";
    Outcome out = RunSorted(text);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, 99);
  }
  EXPECT_TRUE(fs::is_empty("spill"));
}

// Every allocation of a run failing in turn: the run fails with the code of
// the step that lost its memory, or, when the permutation or key table is
// the one lost, sorts in the work store and writes exactly the same rows.
TEST_F(SortedQueryTest, MemoryFailuresFailCleanlyOrGiveTheSameOrder) {
  CreateTable("t", {{"a", kTypeChar, 2}, {"b", kTypeChar, 2}, {"c", kTypeChar, 2}}, {},
              {{"b", "1", "r0"},
               {"a", "2", "r1"},
               {"b", "2", "r2"},
               {"a", "1", "r3"},
               {"b", "1", "r4"},
               {"a", "1", "r5"},
               {"c", "0", "r6"},
               {"a", "2", "r7"}});
  for (const char* text : {"select * from t order by a", "select * from t order by a desc, b",
                           "select * from t order by b, a desc"}) {
    Outcome clean = RunSorted(text);
    ASSERT_TRUE(clean.ok) << text << " code " << clean.code;
    AllocFailureSwitch::Arm(1L << 40);
    (void)RunSorted(text);
    const long allocations = AllocFailureSwitch::count();
    AllocFailureSwitch::Disarm();
    int sortedInStore = 0;
    for (long k = 1; k <= allocations; ++k) {
      AllocFailureSwitch::Arm(k);
      Outcome out = RunSorted(text);
      AllocFailureSwitch::Disarm();
      if (out.ok) {
        EXPECT_EQ(out.bytes, clean.bytes) << text << " allocation " << k;
        ++sortedInStore;
      } else {
        EXPECT_TRUE(out.code == 2 || out.code == 201 || out.code == 4)
            << text << " allocation " << k << " code " << out.code;
      }
    }
    // Some of the failed allocations were the sort's own tables.
    EXPECT_GE(sortedInStore, 1) << text;
  }
}

}  // namespace
}  // namespace velm
