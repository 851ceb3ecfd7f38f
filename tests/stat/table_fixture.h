// Builders of table files for the TALVOR tests: the bytes of schema,
// bitmap and data files, written directly so that a test can make tables
// of any size and any fault without going through the SQL programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace velm::testing {

struct FixtureColumn {
  std::string name;
  std::int16_t type;  // 0 char, 1 time, 2 date, 3 bin
  std::int16_t length;
};

struct FixtureIndex {
  std::int16_t duplicatesAllowed;
  std::vector<std::int16_t> keyColumns;
};

inline void PutInt16(std::vector<std::uint8_t>* out, int value) {
  out->push_back(static_cast<std::uint8_t>(value & 0xFF));
  out->push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// A schema file: header, 46-byte column records laid out back to back,
// 24-byte index records.
inline std::vector<std::uint8_t> SchemaBytes(const std::vector<FixtureColumn>& columns,
                                             const std::vector<FixtureIndex>& indexes) {
  std::vector<std::uint8_t> out;
  PutInt16(&out, static_cast<int>(columns.size()));
  PutInt16(&out, static_cast<int>(indexes.size()));
  int offset = 0;
  for (const FixtureColumn& c : columns) {
    std::string name = c.name;
    name.resize(40, '\0');
    out.insert(out.end(), name.begin(), name.end());
    PutInt16(&out, c.type);
    PutInt16(&out, offset);
    PutInt16(&out, c.length);
    offset += c.length;
  }
  for (const FixtureIndex& ix : indexes) {
    PutInt16(&out, ix.duplicatesAllowed);
    PutInt16(&out, static_cast<int>(ix.keyColumns.size()));
    for (int k = 0; k < 10; ++k) {
      PutInt16(&out, k < static_cast<int>(ix.keyColumns.size()) ? ix.keyColumns[k] : 0);
    }
  }
  return out;
}

// A bitmap file of `bitmapBytes` bytes whose first `inUse` records are in use.
inline std::vector<std::uint8_t> BitmapBytes(int recordLength, int bitmapBytes, int inUse) {
  std::vector<std::uint8_t> out;
  PutInt16(&out, recordLength);
  PutInt16(&out, bitmapBytes);
  for (int b = 0; b < bitmapBytes; ++b) {
    const int bits = std::min(8, std::max(0, inUse - 8 * b));
    out.push_back(static_cast<std::uint8_t>((0xFF00 >> bits) & 0xFF));
  }
  return out;
}

// Writes T.scm, T.bmp (first `inUse` records in use) and T.dat (8 records per
// bitmap byte) for a table named `table`.
inline void WriteTable(const std::string& table, const std::vector<FixtureColumn>& columns,
                       const std::vector<FixtureIndex>& indexes, int bitmapBytes, int inUse) {
  int recordLength = 0;
  for (const FixtureColumn& c : columns) recordLength += c.length;
  WriteFileBytes(table + ".scm", SchemaBytes(columns, indexes));
  WriteFileBytes(table + ".bmp", BitmapBytes(recordLength, bitmapBytes, inUse));
  WriteFileBytes(table + ".dat",
                 std::vector<std::uint8_t>(static_cast<std::size_t>(recordLength) * 8 *
                                           static_cast<std::size_t>(bitmapBytes)));
}

}  // namespace velm::testing
