// Keys of rows.
#include "index/keys.h"

#include <algorithm>
#include <cstring>

namespace velm {
namespace {

// Zero cannot be the fill, because KeyCompare and strlen stop at the first zero byte.
inline constexpr char kKeyFill = 1;

}  // namespace

int KeyBuildFor(const TableSchema& schema, const IndexDef& index, std::span<const std::byte> row,
                std::span<char, kKeyBufferBytes> key) {
  int position = 0;
  int end = 0;
  for (int k = 0; k < index.keyCount && position < kMaxKeyLength; ++k) {
    const ColumnDef& column = *schema.columns[index.keyColumns[k]];
    // The column that reaches the limit is cut: with 90 bytes placed, a 20-byte column gets 9.
    const int width = std::min<int>(column.length, kMaxKeyLength - position);
    // Bytes beyond the end of the row (a schema that disagrees with the
    // data file) read as an empty value.
    const int inRow = std::clamp<int>(static_cast<int>(row.size()) - column.offset, 0, width);
    const auto* value = reinterpret_cast<const char*>(row.data() + column.offset);
    // The length is bounded because a value that fills its column has no zero byte after it.
    const int valueLength =
        inRow == 0 ? 0 : static_cast<int>(strnlen(value, static_cast<std::size_t>(inRow)));
    std::memcpy(key.data() + position, value, static_cast<std::size_t>(valueLength));
    std::memset(key.data() + position + valueLength, kKeyFill,
                static_cast<std::size_t>(width - valueLength));
    // With widths 4 and 3, "ab" and an empty value end the key at 2; an empty value and "x" end it
    // at 5, keeping the first column's fill.
    if (valueLength > 0) end = position + valueLength;
    position += width;
  }
  // `end` is at most 99, so the terminator fits the 100-byte buffer; it cuts off the trailing
  // fill.
  key[static_cast<std::size_t>(end)] = '\0';
  return end;
}

int KeyBuild(const TableSchema& schema, int n, std::span<const std::byte> row,
             std::span<char, kKeyBufferBytes> key) {
  return KeyBuildFor(schema, *schema.indexes[n], row, key);
}

void KeyDecode(const TableSchema& schema, int n, std::string_view key, std::span<std::byte> row) {
  const IndexDef& index = *schema.indexes[n];
  std::size_t position = 0;
  for (int k = 0; k < index.keyCount; ++k) {
    const ColumnDef& column = *schema.columns[index.keyColumns[k]];
    for (int i = 0; i < column.length; ++i, ++position) {
      const std::size_t at = static_cast<std::size_t>(column.offset + i);
      // Skipping a byte outside the row still advances `position`, which keeps later columns
      // aligned with the key.
      if (at >= row.size()) continue;
      const char c = position < key.size() ? key[position] : '\0';
      row[at] = c == kKeyFill ? std::byte{0} : static_cast<std::byte>(c);
    }
  }
}

}  // namespace velm
