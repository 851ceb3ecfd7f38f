// A small open table for the tests of index maintenance and row operations:
// its schema file is written (tests/index/schema_layout.h), then the table is
// created through TableCreate.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "index/btree.h"
#include "index/index_failure.h"
#include "storage/schema.h"
#include "table/table.h"
#include "table/table_handle.h"
#include "tests/index/schema_layout.h"
#include "tests/support/test_env.h"

namespace velm::testing {

// Creates the table's files and gives the open table.
inline OpenTable MakeTable(const std::string& table, const std::vector<ColumnLayout>& columns,
                           const std::vector<IndexLayout>& indexes = {}) {
  WriteSchemaFile(table, columns, indexes);
  OpenTable open(TableCreate(table));
  EXPECT_NE(open, nullptr);
  return open;
}

// True when index n of the open table holds the entry (key, recordNumber).
inline bool IndexHolds(const TableSchema& schema, int n, std::string_view key,
                       std::int32_t recordNumber) {
  IndexHandle& index = *schema.handle->indexHandles[static_cast<std::size_t>(n)];
  IndexEntry entry;
  entry.SetKey(key);
  entry.recordNumber = recordNumber;
  int found = 0;
  EXPECT_EQ(RunIndexStep([&] { found = BtreeFindEntry(entry, index.file); }), 0);
  return found == 1;
}

// Every (key, recordNumber) of index n in key order.
inline std::vector<std::pair<std::string, std::int32_t>> IndexEntries(const TableSchema& schema,
                                                                      int n) {
  IndexHandle& index = *schema.handle->indexHandles[static_cast<std::size_t>(n)];
  std::vector<std::pair<std::string, std::int32_t>> out;
  EXPECT_EQ(RunIndexStep([&] {
              BtreeFirst(index.file);
              IndexEntry entry;
              while (BtreeNext(entry, index.file) == 1) {
                out.emplace_back(std::string(entry.Key()), entry.recordNumber);
              }
            }),
            0);
  return out;
}

}  // namespace velm::testing
