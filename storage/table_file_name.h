// TableFileName: the name of one of a table's files, the table name followed
// by an ending such as ".dat" or ".scm".  The name is built in its own
// PageAlloc block, so that running out of memory while naming a file takes
// the same path as every other allocation failure (check ok()).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "common/page_alloc.h"

namespace velm {

class TableFileName {
 public:
  TableFileName(std::string_view tableName, std::string_view ending)
      : block_(tableName.size() + ending.size() + 1), length_(tableName.size() + ending.size()) {
    if (!block_.ok()) return;
    std::memcpy(block_.chars(), tableName.data(), tableName.size());
    std::memcpy(block_.chars() + tableName.size(), ending.data(), ending.size());
  }

  bool ok() const { return block_.ok(); }
  // REQUIRES: ok().
  std::string str() const { return std::string(block_.chars(), length_); }

 private:
  PageBlock block_;
  std::size_t length_;
};

// The name of index file `number` (0 to 9) of a table: "<table>.ix<number>".
inline TableFileName IndexFileName(std::string_view tableName, int number) {
  const char ending[] = {'.', 'i', 'x', static_cast<char>('0' + number)};
  return TableFileName(tableName, std::string_view(ending, sizeof ending));
}

}  // namespace velm
