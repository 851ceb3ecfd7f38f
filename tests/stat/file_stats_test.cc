#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "stat/table_stats.h"
#include "tests/stat/table_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::BitmapBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

TEST(FindExtensionTest, ExtensionOfSchemaNames) {
  const struct {
    const char* name;
    std::size_t position;
  } cases[] = {
      {"emp.scm", 3},   {"EMP.SCM", 3}, {".scm", 0}, {"a.scm.scm", 5},
      {"a.SCM.scm", 5}, {"abcdef", 2},  {"ab", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FindExtension(c.name), c.position) << c.name;
  // Only the file name is searched, not the directories before it.
  EXPECT_EQ(FindPathExtension("d.scm/emp.scm"), 9u);
  EXPECT_EQ(FindPathExtension("d.scm\\emp.scm"), 9u);
  EXPECT_EQ(FindPathExtension("emp.scm"), 3u);
}

class FileStatsTest : public ::testing::Test {
 protected:
  // Writes t.dat of `dataBytes` bytes and t.bmp with the given bitmap.
  void WriteDataAndBitmap(std::size_t dataBytes, const std::vector<std::uint8_t>& bitmap) {
    WriteFileBytes("t.dat", std::vector<std::uint8_t>(dataBytes));
    WriteFileBytes("t.bmp", bitmap);
  }

  ScopedTempDir dir_;
};

TEST_F(FileStatsTest, CountsRecordsAndMeasuresFiles) {
  WriteDataAndBitmap(69440, BitmapBytes(56, 155, 1234));
  WriteFileBytes("t.ix0", std::vector<std::uint8_t>(12345));
  WriteFileBytes("t.ix2", std::vector<std::uint8_t>(1030));
  TableStats stats;
  stats.indexCount = 3;
  stats.indexes[1].fileSize = 77;  // left over from another table
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.recordCount, 1234u);
  EXPECT_EQ(stats.dataFileSize, 69440);
  EXPECT_EQ(stats.indexes[0].fileSize, 12345);
  EXPECT_EQ(stats.indexes[1].fileSize, 0);  // missing index file
  EXPECT_EQ(stats.indexes[2].fileSize, 1030);
  EXPECT_EQ(stats.tableTotal, 69440 + 12345 + 1030);
}

TEST_F(FileStatsTest, CountsScatteredBitsAcrossReadPieces) {
  // 65535 bitmap bytes are read in three pieces; set bits at both ends of
  // every piece boundary and a full byte in the middle.
  std::vector<std::uint8_t> bitmap = BitmapBytes(1, 65535, 0);
  for (std::size_t byte : {0u, 31999u, 32000u, 63999u, 64000u, 65534u}) bitmap[4 + byte] |= 0x81;
  bitmap[4 + 40000] = 0xFF;
  WriteDataAndBitmap(8, bitmap);
  TableStats stats;
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.recordCount, 6u * 2u + 8u);
}

TEST_F(FileStatsTest, FullBitmapCountsEveryRecord) {
  WriteDataAndBitmap(16, BitmapBytes(1, 65535, 524280));
  TableStats stats;
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.recordCount, 524280u);
}

TEST_F(FileStatsTest, BytesAfterTheAnnouncedBitmapAreNotCounted) {
  std::vector<std::uint8_t> bitmap = BitmapBytes(4, 2, 9);
  bitmap.push_back(0xFF);
  WriteDataAndBitmap(64, bitmap);
  TableStats stats;
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.recordCount, 9u);
}

TEST_F(FileStatsTest, MissingDataFileGivesZerosWithoutLookingFurther) {
  // No bitmap either: the data file decides before the bitmap is opened.
  WriteFileBytes("t.ix0", std::vector<std::uint8_t>(2054));
  TableStats stats;
  stats.indexCount = 1;
  stats.recordCount = 5;
  stats.dataFileSize = 6;
  stats.tableTotal = 7;
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.recordCount, 0u);
  EXPECT_EQ(stats.dataFileSize, 0);
  EXPECT_EQ(stats.indexes[0].fileSize, 0);
  EXPECT_EQ(stats.tableTotal, 0);
}

TEST_F(FileStatsTest, DirectoriesAreNotTableFiles) {
  // A directory in place of the data file is a data file that cannot be
  // opened: zeros, bitmap and index files not looked at.
  std::filesystem::create_directory("t.dat");
  WriteFileBytes("t.bmp", BitmapBytes(10, 1, 2));
  TableStats stats;
  stats.indexCount = 1;
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.dataFileSize, 0);
  EXPECT_EQ(stats.recordCount, 0u);
  EXPECT_EQ(stats.tableTotal, 0);

  // A directory in place of an index file is an index of size 0.
  std::filesystem::remove("t.dat");
  WriteFileBytes("t.dat", std::vector<std::uint8_t>(80));
  std::filesystem::create_directory("t.ix0");
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.dataFileSize, 80);
  EXPECT_EQ(stats.recordCount, 2u);
  EXPECT_EQ(stats.indexes[0].fileSize, 0);
  EXPECT_EQ(stats.tableTotal, 80);
}

TEST_F(FileStatsTest, BadBitmapFailsTheTable) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> bitmap;
  } cases[] = {
      {"shorter than its header", {0x14, 0x00, 0x02}},
      {"empty", {}},
      {"shorter than its bitmap", {0x14, 0x00, 0x02, 0x00, 0xFF}},
      {"last piece short",
       [] {
         auto b = BitmapBytes(1, 40000, 3);
         b.pop_back();
         return b;
       }()},
  };
  for (const auto& c : cases) {
    WriteDataAndBitmap(160, c.bitmap);
    TableStats stats;
    EXPECT_NE(CollectFileStats("t.scm", &stats), 0) << c.what;
  }
  std::filesystem::remove("t.bmp");
  TableStats stats;
  EXPECT_NE(CollectFileStats("t.scm", &stats), 0) << "missing";
}

TEST_F(FileStatsTest, FilesAreFoundNextToTheSchemaPath) {
  std::filesystem::create_directory("d.scm");
  WriteFileBytes("d.scm/x.scm.dat", std::vector<std::uint8_t>(40));
  WriteFileBytes("d.scm/x.scm.bmp", BitmapBytes(5, 1, 3));
  WriteFileBytes("d.scm/x.scm.ix0", std::vector<std::uint8_t>(1030));
  TableStats stats;
  stats.indexCount = 1;
  ASSERT_EQ(CollectFileStats("d.scm/x.scm.scm", &stats), 0);
  EXPECT_EQ(stats.dataFileSize, 40);
  EXPECT_EQ(stats.recordCount, 3u);
  EXPECT_EQ(stats.tableTotal, 40 + 1030);
}

// Refuses every open for writing, as for write-protected files (which the
// superuser could still open).
class ReadOnlyEnv : public EnvWrapper {
 public:
  int Open(const std::string& path, unsigned flags) override {
    if (flags & (kOpenReadWrite | kOpenCreate | kOpenTruncate)) return -1;
    return EnvWrapper::Open(path, flags);
  }
};

TEST_F(FileStatsTest, WriteProtectedFilesAreMeasured) {
  WriteDataAndBitmap(80, BitmapBytes(10, 1, 2));
  WriteFileBytes("t.ix0", std::vector<std::uint8_t>(1030));
  ReadOnlyEnv env;
  ScopedEnv scoped(&env);
  TableStats stats;
  stats.indexCount = 1;
  ASSERT_EQ(CollectFileStats("t.scm", &stats), 0);
  EXPECT_EQ(stats.dataFileSize, 80);
  EXPECT_EQ(stats.recordCount, 2u);
  EXPECT_EQ(stats.tableTotal, 80 + 1030);
}

TEST_F(FileStatsTest, NoMemoryForTheReadBufferFailsTheTable) {
  WriteDataAndBitmap(80, BitmapBytes(10, 1, 2));
  TableStats stats;
  AllocFailureSwitch::Arm(1, /*sticky=*/true);
  const Status s = CollectFileStats("t.scm", &stats);
  AllocFailureSwitch::Disarm();
  EXPECT_EQ(s, status::kNoMemory);
}

}  // namespace
}  // namespace velm
