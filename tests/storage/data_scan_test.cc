// DataNextInUse and DataReadRun, the two halves of a read-ahead scan.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/data_file.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::ScopedTempDir;

// A table of 20 records of 3 bytes, record n filled with byte n + 1; the
// records 0 to 4, 9 and 17 are freed again.
class DataScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DataCreate("t", 3, &pair_), 0);
    for (int n = 0; n < 20; ++n) {
      std::vector<std::byte> record(3, static_cast<std::byte>(n + 1));
      std::int32_t number;
      ASSERT_EQ(DataInsertRecord(pair_, record, &number), 0);
    }
    for (std::int32_t n : {0, 1, 2, 3, 4, 9, 17}) ASSERT_EQ(DataFreeRecord(pair_, n), 0);
  }
  void TearDown() override { EXPECT_EQ(DataClose(&pair_), 0); }

  ScopedTempDir dir_;
  DataFilePair pair_;
};

TEST_F(DataScanTest, NextInUseFollowsTheBitmapOnly) {
  std::vector<std::int32_t> seen;
  std::int32_t n = -1;
  for (std::int32_t start = -3; DataNextInUse(pair_, start, &n) == status::kOk; start = n + 1) {
    seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 18, 19}));
  EXPECT_EQ(DataNextInUse(pair_, 20, &n), status::kNotFound);
  EXPECT_EQ(DataNextInUse(pair_, 1 << 30, &n), status::kNotFound);
  EXPECT_EQ(DataNextInUse(DataFilePair{}, 0, &n), status::kNotOpen);
}

TEST_F(DataScanTest, ReadRunReadsWholeRecordsInUseOrNot) {
  // The data file holds 24 records (it grows eight at a time).
  std::vector<std::byte> buffer(3 * 5 + 2, std::byte{0x55});
  std::int32_t count = -1;
  ASSERT_EQ(DataReadRun(pair_, 3, buffer, &count), 0);
  EXPECT_EQ(count, 5);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(buffer[i], static_cast<std::byte>(3 + i / 3 + 1)) << i;
  EXPECT_EQ(buffer[15], std::byte{0x55});  // no partial record
  ASSERT_EQ(DataReadRun(pair_, 21, buffer, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(DataReadRun(pair_, 24, buffer, &count), status::kNotFound);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DataReadRun(pair_, 0, std::span(buffer).first(2), &count), status::kNotFound);
  EXPECT_EQ(DataReadRun(DataFilePair{}, 0, buffer, &count), status::kNotOpen);
}

}  // namespace
}  // namespace velm
