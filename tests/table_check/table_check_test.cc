// The table checker passes a table built through the row operations and
// catches each kind of damage a failed write could leave.
#include "tests/table_check/table_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "table/row_ops.h"
#include "table/table.h"
#include "tests/index/schema_layout.h"
#include "tests/support/test_env.h"

namespace velm::testing {
namespace {

constexpr int kRows = 60;

// Key of row i: 40 bytes, so that 60 rows need a two-level tree.
std::string KeyOf(int i) {
  std::string key = "key" + std::to_string(1000 + i);
  key.resize(40, 'k');
  return key;
}

class TableCheckTest : public ::testing::Test {
 protected:
  // Table t: a unique index on the key column and a non-unique one on the
  // value column; rows 0..59, then every fifth row deleted (so the bitmap
  // has free records and the trees have free blocks or merged nodes).
  void SetUp() override {
    WriteSchemaFile("t", {{"k", kTypeChar, 40}, {"v", kTypeChar, 4}}, {{0, {0}}, {1, {1}}});
    OpenTable table(TableCreate("t"));
    ASSERT_NE(table, nullptr);
    std::vector<std::vector<std::byte>> rows;
    for (int i = 0; i < kRows; ++i) {
      rows.push_back(Row(*table, {KeyOf(i), std::to_string(i % 3)}));
      std::int32_t number = -1;
      ASSERT_EQ(RowInsert(*table, rows.back(), &number), 0);
      ASSERT_EQ(number, i);
    }
    for (int i = 0; i < kRows; i += 5) ASSERT_EQ(RowDelete(*table, rows[i], i), 0);
    ASSERT_EQ(TableClose(table.release()), 0);
    ASSERT_EQ(I16At(ReadFileBytes("t.ix0"), 1028), 2) << "the unique index needs two levels";
  }

  ScopedTempDir dir_;
};

TEST_F(TableCheckTest, TableBuiltByRowOperationsIsSound) {
  const TableCheck check = CheckTable("t");
  EXPECT_EQ(check.state, TableState::kSound) << check.reason;
}

TEST_F(TableCheckTest, MissingTableIsAbsentNotDamaged) {
  EXPECT_EQ(CheckTable("other").state, TableState::kAbsent);
  // A dropped table keeps only its schema file.
  for (const char* ending : {".bmp", ".dat", ".ix0", ".ix1"}) {
    std::filesystem::remove(std::string("t") + ending);
  }
  EXPECT_EQ(CheckTable("t").state, TableState::kAbsent);
}

// Bytes of a file changed in place.
void Patch(const std::string& path, std::size_t at, std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> file = ReadFileBytes(path);
  ASSERT_LE(at + bytes.size(), file.size());
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  WriteFileBytes(path, file);
}

void Resize(const std::string& path, std::ptrdiff_t by) {
  std::vector<std::uint8_t> file = ReadFileBytes(path);
  file.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(file.size()) + by));
  WriteFileBytes(path, file);
}

TEST_F(TableCheckTest, EachKindOfDamageIsCaught) {
  // The leftmost leaf of the two-level unique index and its first entry.
  const std::size_t kLeaf = static_cast<std::size_t>(I32At(ReadFileBytes("t.ix0"), 6));
  const std::size_t kFirstEntry = kLeaf + 10;
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* reasonPart;
  };
  const std::vector<Case> cases = {
      {"schema one byte longer", [] { Resize("t.scm", 1); }, "schema"},
      {"index file missing", [] { std::filesystem::remove("t.ix1"); }, "missing"},
      {"bitmap record length",
       [] {
         Patch("t.bmp", 0, {45, 0});
       },
       "record length"},
      {"bitmap byte count",
       [] {
         Patch("t.bmp", 2, {9, 0});
       },
       "bitmap file"},
      {"data file cut short", [] { Resize("t.dat", -1); }, "data file"},
      {"index file not whole blocks", [] { Resize("t.ix0", 100); }, "file length"},
      {"height",
       [] {
         Patch("t.ix0", 1028, {3, 0});
       },
       "leftmost"},
      {"used beyond the entry area",
       [=] {
         Patch("t.ix0", kLeaf + 4, {0xF7, 0x03});
       },
       "used"},
      {"keys out of order", [=] { Patch("t.ix0", kFirstEntry + 8, {0xFF}); }, "order"},
      {"entry names another row",
       [] {
         Patch("t.ix1", 10 + 4, {59, 0, 0, 0});
       },  // root entry of the value index
       "index 1"},
      {"entry for a free record",
       [=] {
         Patch("t.ix0", kFirstEntry + 4, {0, 0, 0, 0});
       },
       "not in use"},
      {"row lost from the bitmap", [] { Patch("t.bmp", 4, {0x00}); }, "not in use"},
      {"row changed behind the index", [] { Patch("t.dat", 44 * 7, {'z'}); }, "another key"},
      {"block neither in the tree nor free", [] { Resize("t.ix0", 1024); }, "neither"},
      {"duplicate in a unique index",
       [] {
         Patch("t.scm", 4 + 2 * 46 + 24, {0, 0});
       },
       "order"},
  };
  const std::vector<std::string> files = {"t.scm", "t.bmp", "t.dat", "t.ix0", "t.ix1"};
  std::vector<std::vector<std::uint8_t>> sound;
  for (const std::string& f : files) sound.push_back(ReadFileBytes(f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const TableCheck check = CheckTable("t");
    EXPECT_EQ(check.state, TableState::kDamaged);
    EXPECT_NE(check.reason.find(c.reasonPart), std::string::npos) << check.reason;
    for (std::size_t i = 0; i < files.size(); ++i) WriteFileBytes(files[i], sound[i]);
    ASSERT_EQ(CheckTable("t").state, TableState::kSound);
  }
}

}  // namespace
}  // namespace velm::testing
