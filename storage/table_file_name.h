// TableFileName: the name of one of a table's files, the only place where
// those names are made.  A table named T (the name may carry a directory
// path) keeps its schema in "T.scm", its records in "T.dat", the bitmap of
// records in use in "T.bmp" and index n (0 to 9) in "T.ix<n>".  "T.jnl" is
// the table's lock file, which also holds the statement journal while a
// statement changes the table.  Every ending has four bytes.
//
// The name is built in its own PageAlloc block, so that running out of
// memory while naming a file takes the same path as every other allocation
// failure (check ok()).  Switch renames the block to another file of the
// same table in place, so that a caller that walks several files of a table
// cannot fail half-way through for want of memory.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "common/page_alloc.h"

namespace velm {

enum class TableFile { kSchema, kData, kBitmap, kIndex, kJournal };

// The endings; an index file's ending is kIndexEnding and its number.
inline constexpr std::string_view kSchemaEnding = ".scm";
inline constexpr std::string_view kDataEnding = ".dat";
inline constexpr std::string_view kBitmapEnding = ".bmp";
inline constexpr std::string_view kIndexEnding = ".ix";
inline constexpr std::string_view kJournalEnding = ".jnl";
// Bytes of every ending (".scm", ".dat", ".bmp", ".ix0" .. ".ix9").
inline constexpr std::size_t kTableFileEndingBytes = 4;

class TableFileName {
 public:
  // REQUIRES: 0 <= indexNumber <= 9 when file is kIndex.
  TableFileName(std::string_view tableName, TableFile file, int indexNumber = 0)
      : block_(tableName.size() + kTableFileEndingBytes + 1), tableLength_(tableName.size()) {
    if (!block_.ok()) return;
    std::memcpy(block_.chars(), tableName.data(), tableName.size());
    Switch(file, indexNumber);
  }

  bool ok() const { return block_.ok(); }
  // REQUIRES: ok().
  std::string str() const {
    return std::string(block_.chars(), tableLength_ + kTableFileEndingBytes);
  }

  // Names file `file` (index `indexNumber`) of the same table; never fails.
  // REQUIRES: ok(); as the constructor.
  void Switch(TableFile file, int indexNumber = 0) {
    char* ending = block_.chars() + tableLength_;
    switch (file) {
      case TableFile::kSchema:
        std::memcpy(ending, kSchemaEnding.data(), kTableFileEndingBytes);
        break;
      case TableFile::kData:
        std::memcpy(ending, kDataEnding.data(), kTableFileEndingBytes);
        break;
      case TableFile::kBitmap:
        std::memcpy(ending, kBitmapEnding.data(), kTableFileEndingBytes);
        break;
      case TableFile::kIndex:
        std::memcpy(ending, kIndexEnding.data(), kIndexEnding.size());
        ending[kIndexEnding.size()] = static_cast<char>('0' + indexNumber);
        break;
      case TableFile::kJournal:
        std::memcpy(ending, kJournalEnding.data(), kTableFileEndingBytes);
        break;
    }
  }

 private:
  PageBlock block_;
  std::size_t tableLength_;
};

// True if `name` can name a table or a column: it holds no zero byte.  File
// names and the schema's column names end at their first zero byte, so a
// name holding one would stand for a shorter, different name (and could
// reach files of another table).
inline bool NameIsStorable(std::string_view name) {
  return name.find('\0') == std::string_view::npos;
}

inline TableFileName SchemaFileName(std::string_view tableName) {
  return TableFileName(tableName, TableFile::kSchema);
}
inline TableFileName DataFileName(std::string_view tableName) {
  return TableFileName(tableName, TableFile::kData);
}
inline TableFileName BitmapFileName(std::string_view tableName) {
  return TableFileName(tableName, TableFile::kBitmap);
}
inline TableFileName JournalFileName(std::string_view tableName) {
  return TableFileName(tableName, TableFile::kJournal);
}
// The name of index file `number` (0 to 9) of a table.
inline TableFileName IndexFileName(std::string_view tableName, int number) {
  return TableFileName(tableName, TableFile::kIndex, number);
}

}  // namespace velm
