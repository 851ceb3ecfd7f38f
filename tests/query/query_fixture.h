// Small tables for the query engine's tests: each is created through
// TableCreate, filled with RowInsert and closed again, so that the query
// under test opens it as a user's statement would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "query/cursor.h"
#include "query/rdb.h"
#include "query/sql.h"
#include "table/row_ops.h"
#include "tests/support/test_env.h"
#include "tests/table/row_table.h"

namespace velm::testing {

using Values = std::vector<std::string_view>;

// Creates the table and inserts the rows in order (row i gets record i).
inline void CreateTable(const std::string& name, const std::vector<ColumnLayout>& columns,
                        const std::vector<IndexLayout>& indexes, const std::vector<Values>& rows) {
  OpenTable table = MakeTable(name, columns, indexes);
  ASSERT_NE(table, nullptr);
  for (const Values& values : rows) {
    std::int32_t number = -1;
    ASSERT_EQ(RowInsert(*table, Row(*table, values), &number), 0);
  }
}

// One delivered row shown as its fields' texts (up to the first zero byte)
// joined by "|".
inline std::string ShowRow(const RDB& rdb, std::span<const std::byte> row) {
  std::string shown;
  std::size_t at = 0;
  for (const ColumnRef& ref : rdb.resultColumns) {
    const ColumnDef& def = rdb.column(ref);
    if (!shown.empty() || at != 0) shown += '|';
    const char* field = reinterpret_cast<const char*>(row.data()) + at;
    shown.append(field, strnlen(field, static_cast<std::size_t>(def.length)));
    at += static_cast<std::size_t>(def.length);
  }
  return shown;
}

// Everything one query delivers: the shown rows, the code that ended it,
// and how many entries read a hash table once the first row was there (-1
// when there was no first row).
struct Fetched {
  std::vector<std::string> rows;
  Status end = -1;
  int hashJoins = -1;
};

inline Fetched FetchAll(std::string_view text) {
  Fetched fetched;
  RdbPtr rdb = RdbOpen(text);
  EXPECT_NE(rdb, nullptr) << text;
  if (rdb == nullptr) return fetched;
  SqlPtr sql = SqlCompile(*rdb, text);
  EXPECT_NE(sql, nullptr) << text;
  if (sql == nullptr) return fetched;
  std::vector<std::byte> row(static_cast<std::size_t>(RowLength(*rdb)) + 1);
  Status s = CursorFirst(*sql, row);
  if (s == 0) fetched.hashJoins = CursorHashJoins();
  while (s == 0) {
    fetched.rows.push_back(ShowRow(*rdb, row));
    s = CursorNext(row);
  }
  fetched.end = s;
  return fetched;
}

// The rows of a query that ends normally.
inline std::vector<std::string> Rows(std::string_view text) {
  Fetched fetched = FetchAll(text);
  EXPECT_EQ(fetched.end, status::kNotFound) << text;
  return fetched.rows;
}

}  // namespace velm::testing
