// RecordWindow reads the same records as a plain record-by-record scan,
// across window boundaries and when it is sent back to earlier records.
#include "query/record_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "tests/query/query_fixture.h"

namespace velm {
namespace {

using testing::MakeTable;
using testing::Row;
using testing::ScopedTempDir;

TEST(RecordWindowTest, DeliversWhatAPlainScanDelivers) {
  ScopedTempDir dir;
  // Records of 1000 bytes: a window holds 65 of them.
  OpenTable table = MakeTable("t", {{"n", kTypeChar, 10}, {"fill", kTypeChar, 990}});
  ASSERT_NE(table, nullptr);
  const DataFilePair& pair = table->handle->dataFiles;
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    std::string fill(990, static_cast<char>('a' + i % 26));
    std::int32_t number;
    ASSERT_EQ(RowInsert(*table, Row(*table, {n, fill}), &number), 0);
  }
  for (int i = 0; i < 300; i += 3) ASSERT_EQ(DataFreeRecord(pair, i), 0);
  ASSERT_EQ(DataFreeRecord(pair, 64), 0);

  for (bool memory : {true, false}) {
    RecordWindow window;
    if (!memory) AllocFailureSwitch::Arm(1, true);  // no window: record by record
    // Forward from the start, then from a few earlier and later records.
    std::vector<std::int32_t> starts = {-1};
    for (std::int32_t s = 0; s < 300; ++s) starts.push_back(s);
    for (std::int32_t s : {5, 200, 66, 0, 299, 130, 300}) starts.push_back(s);
    for (std::int32_t start : starts) {
      std::vector<std::byte> expected(1000), got(1000);
      std::int32_t expectedNumber = -2, gotNumber = -3;
      Status expectedStatus = DataNextRecord(pair, start, expected, &expectedNumber);
      ASSERT_EQ(window.Next(pair, start, got, &gotNumber), expectedStatus) << start;
      if (expectedStatus != status::kOk) continue;
      ASSERT_EQ(gotNumber, expectedNumber) << start;
      ASSERT_EQ(got, expected) << start;
    }
    AllocFailureSwitch::Disarm();
  }
}

}  // namespace
}  // namespace velm
