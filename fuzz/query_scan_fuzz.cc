// Runs arbitrary WHERE expressions (and whatever else the bytes hold) as a
// query over two small tables: every text must either be refused or deliver
// rows that are well formed, the same rows on a second run and, in the same
// order, with hash joins switched off, at most one per combination of
// records (one per group and combination with "or"), and the same rows
// without indexes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_options.h"
#include "query/cursor.h"
#include "query/rdb.h"
#include "query/sql.h"
#include "storage/schema.h"
#include "table/row_ops.h"
#include "table/table.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Column {
  const char* name;
  std::int16_t type;
  std::int16_t length;
};

void Put16(std::string& b, int v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Writes the schema file (index 0 on the first column), creates the table
// and inserts the rows, each a list of values in column order.
void MakeTable(const std::string& name, const std::vector<Column>& columns,
               const std::vector<std::vector<std::string>>& rows) {
  std::string b;
  Put16(b, static_cast<int>(columns.size()));
  Put16(b, 1);
  int offset = 0;
  for (const Column& c : columns) {
    char field[40] = {};
    std::memcpy(field, c.name, std::strlen(c.name));
    b.append(field, 40);
    Put16(b, c.type);
    Put16(b, offset);
    Put16(b, c.length);
    offset += c.length;
  }
  Put16(b, 1);  // duplicates allowed
  Put16(b, 1);  // one key column: column 0
  for (int k = 0; k < 10; ++k) Put16(b, 0);
  FILE* f = std::fopen((name + ".scm").c_str(), "wb");
  Check(f != nullptr && std::fwrite(b.data(), 1, b.size(), f) == b.size());
  std::fclose(f);
  velm::TableSchema* table = velm::TableCreate(name);
  Check(table != nullptr);
  for (const auto& values : rows) {
    std::vector<std::byte> record(static_cast<std::size_t>(offset));
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::memcpy(record.data() + table->columns[i]->offset, values[i].data(), values[i].size());
    }
    std::int32_t number;
    Check(velm::RowInsert(*table, record, &number) == 0);
  }
  Check(velm::TableClose(table) == 0);
}

char tableDir[] = "/tmp/query_scan_fuzzXXXXXX";

void RemoveTables() {
  std::error_code ignored;
  std::filesystem::remove_all(tableDir, ignored);
}

// Makes the tables in a directory of their own, removed at exit.  The
// corpus directory must be given to the fuzzer as an absolute path, since
// this changes the current directory.
void Setup() {
  Check(mkdtemp(tableDir) != nullptr);
  Check(chdir(tableDir) == 0);
  std::atexit(RemoveTables);
  MakeTable("a", {{"k", 0, 4}, {"x", 0, 3}, {"t", 1, 6}},
            {{"1", "p", "123456"}, {"2", "q", "1234"}, {"1", "", ""}, {"ab", "ab", "000000"}});
  MakeTable("b", {{"y", 0, 3}, {"w", 0, 4}, {"n", 3, 2}},
            {{"q", "b0", "\x01"}, {"p", "b1", ""}, {"ab", "b2", "\x80\x7f"}});
}

// Without "or", one row per combination of records at most; with it, a
// combination that two groups reach at different moments may come twice per
// group pair.
std::vector<std::string> FetchAll(velm::SQL_t& sql, std::int32_t rowLength, velm::Status* end,
                                  std::size_t most) {
  std::vector<std::string> rows;
  std::vector<std::byte> row(static_cast<std::size_t>(rowLength) + 1);
  velm::Status s = velm::CursorFirst(sql, row);
  while (s == 0) {
    rows.emplace_back(reinterpret_cast<const char*>(row.data()),
                      static_cast<std::size_t>(rowLength));
    Check(rows.size() <= most);
    s = velm::CursorNext(row);
  }
  *end = s;
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  std::string text = "select * from a, b where ";
  text.append(reinterpret_cast<const char*>(data), size);
  velm::RdbPtr rdb = velm::RdbOpen(text);
  if (rdb == nullptr) return 0;
  velm::SqlPtr sql = velm::SqlCompile(*rdb, text);
  if (sql == nullptr) return 0;
  const std::int32_t rowLength = velm::RowLength(*rdb);

  std::size_t groups = 1;
  for (int i = 0; i + 1 < sql->conditionCount; ++i)
    groups += sql->conditions[i].connective == 1 ? 1 : 0;
  const std::size_t most = 4 * 3 * groups;
  velm::Status end;
  std::vector<std::string> rows = FetchAll(*sql, rowLength, &end, most);
  // Every field of a delivered row is cut at its first zero byte.
  for (const std::string& row : rows) {
    std::size_t at = 0;
    for (const velm::ColumnRef& ref : rdb->resultColumns) {
      std::size_t width = static_cast<std::size_t>(rdb->column(ref).length);
      std::string_view field(row.data() + at, width);
      std::size_t zero = field.find('\0');
      if (zero != field.npos) Check(field.find_first_not_of('\0', zero) == field.npos);
      at += width;
    }
  }
  // The fetch state is gone after the end, and a second run gives the same,
  // unless an empty "matches" pattern stands for the pattern compiled last,
  // which the first run may have changed.
  Check(velm::CursorRecordNumber(0) == -1);
  for (const velm::Condition& c : sql->conditions) {
    if (c.op == velm::kOpMatches && (c.IsJoin() || c.value.chars()[0] == '\0')) return 0;
  }
  velm::Status again;
  Check(FetchAll(*sql, rowLength, &again, most) == rows && again == end);
  // Inner tables read by the nested loop instead of from hash tables give
  // the same rows in the same order.
  velm::RunOptions options = velm::Options();
  options.hashJoin = false;
  velm::SetRunOptions(options);
  std::vector<std::string> nested = FetchAll(*sql, rowLength, &again, most);
  options.hashJoin = true;
  velm::SetRunOptions(options);
  Check(nested == rows && again == end);
  // Without indexes the same rows come, in record order; only an empty "="
  // value, which an index cannot look up (4), ends differently.
  velm::IndexUseOff();
  std::vector<std::string> withoutIndex = FetchAll(*sql, rowLength, &again, most);
  velm::IndexUseOn();
  if (end == velm::status::kNotFound && again == end) {
    std::sort(rows.begin(), rows.end());
    std::sort(withoutIndex.begin(), withoutIndex.end());
    Check(withoutIndex == rows);
  } else {
    Check(again == end || end == velm::status::kSyntax);
  }
  return 0;
}
