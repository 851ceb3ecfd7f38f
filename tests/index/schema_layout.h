// A table's schema for the tests of keys and row operations: its schema file
// is written from a list of columns and indexes.  Rows are built from one
// value per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "storage/schema.h"
#include "tests/support/test_env.h"

namespace velm::testing {

struct ColumnLayout {
  std::string name;
  std::int16_t type;
  std::int16_t length;
};

struct IndexLayout {
  std::int16_t duplicatesAllowed;
  std::vector<std::int16_t> keyColumns;
};

inline void WriteSchemaFile(const std::string& table, const std::vector<ColumnLayout>& columns,
                            const std::vector<IndexLayout>& indexes) {
  std::vector<std::uint8_t> b;
  auto put16 = [&](int v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  };
  put16(static_cast<int>(columns.size()));
  put16(static_cast<int>(indexes.size()));
  int offset = 0;
  for (const ColumnLayout& c : columns) {
    std::uint8_t name[40] = {};
    std::memcpy(name, c.name.data(), c.name.size());
    b.insert(b.end(), name, name + 40);
    put16(c.type);
    put16(offset);
    put16(c.length);
    offset += c.length;
  }
  for (const IndexLayout& i : indexes) {
    put16(i.duplicatesAllowed);
    put16(static_cast<int>(i.keyColumns.size()));
    for (std::size_t k = 0; k < 10; ++k) put16(k < i.keyColumns.size() ? i.keyColumns[k] : 0);
  }
  WriteFileBytes(table + ".scm", b);
}

// Writes the schema file and reads it back as a schema without handle.
inline SchemaPtr MakeSchema(const std::string& table, const std::vector<ColumnLayout>& columns,
                            const std::vector<IndexLayout>& indexes = {}) {
  WriteSchemaFile(table, columns, indexes);
  return SchemaPtr(SchemaRead(table));
}

// A record image of the table with each value at its column's offset.
inline std::vector<std::byte> Row(const TableSchema& schema,
                                  const std::vector<std::string_view>& values) {
  std::vector<std::byte> row(SchemaRecordLength(&schema));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const ColumnDef& c = *schema.columns[i];
    std::memcpy(row.data() + c.offset, values[i].data(), values[i].size());
  }
  return row;
}

}  // namespace velm::testing
