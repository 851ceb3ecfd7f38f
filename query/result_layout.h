// ResultLayout: the description of the rows a query delivers, for the
// response file of an ordered SELECT and its printer -- per result column
// its table's FROM name, its name, type code and width.  A delivered row is
// the result columns' fields back to back, each exactly its width.
//
// ResultLayoutBuild sets the query engine's queryError to 0 at its start and
// to 2 when an allocation fails (nothing is returned then).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/page_alloc.h"
#include "query/page_array.h"
#include "query/rdb.h"

namespace velm {

struct ResultColumn {
  PageBlock tableName;   // zero-terminated copy of the FROM name
  PageBlock columnName;  // zero-terminated copy of the column name
  int type = 0;          // 0 char, 1 time, 2 date, 3 bin
  int length = 0;        // width in bytes

  std::string_view tableNameView() const { return {tableName.chars(), tableName.size() - 1}; }
  std::string_view columnNameView() const { return {columnName.chars(), columnName.size() - 1}; }
};

struct ResultLayout {
  std::int32_t rowCount = 0;  // rows delivered; 0 when built
  std::int32_t rowLength = 0;
  int columnCount = 0;
  PageArray<ResultColumn> columns;
};

void ResultLayoutFree(ResultLayout* layout);

struct ResultLayoutFreer {
  void operator()(ResultLayout* layout) const { ResultLayoutFree(layout); }
};
using ResultLayoutPtr = std::unique_ptr<ResultLayout, ResultLayoutFreer>;

[[nodiscard]] ResultLayoutPtr ResultLayoutBuild(const RDB& rdb);

}  // namespace velm
