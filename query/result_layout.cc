// ResultLayoutBuild / ResultLayoutFree: the description of delivered rows.
#include "query/result_layout.h"

#include <cstring>
#include <new>

#include "query/query_state.h"

namespace velm {
namespace {

// Asks for one byte beyond the text for the terminator, which the views in ResultColumn leave out
// again with size() - 1; an empty name thus still gets a one-byte block.
PageBlock CopyText(std::string_view text) {
  PageBlock block(text.size() + 1);
  if (block.ok()) std::memcpy(block.data(), text.data(), text.size());
  return block;
}

}  // namespace

// Undoes the placement new in ResultLayoutBuild: the destructor must run while the block is still
// allocated, and plain delete would not match PageAlloc.
void ResultLayoutFree(ResultLayout* layout) {
  if (layout == nullptr) return;
  layout->~ResultLayout();
  PageFree(layout);
}

ResultLayoutPtr ResultLayoutBuild(const RDB& rdb) {
  Status& queryError = QueryEngine().queryError;
  queryError = status::kOk;
  void* block = PageAlloc(sizeof(ResultLayout));
  // From here the pointer owns the block, so every early return below also frees the names copied
  // so far.
  ResultLayoutPtr layout(block == nullptr ? nullptr : new (block) ResultLayout{});
  if (layout == nullptr || !layout->columns.Allocate(rdb.resultColumns.size())) {
    queryError = status::kNoMemory;
    return nullptr;
  }
  layout->columnCount = rdb.resultCount;
  for (int i = 0; i < rdb.resultCount; ++i) {
    const ColumnRef ref = rdb.resultColumns[i];
    const ColumnDef& def = rdb.column(ref);
    ResultColumn& out = layout->columns[i];
    out.tableName = CopyText(rdb.tables[ref.table].nameView());
    out.columnName = CopyText(def.nameView());
    if (!out.tableName.ok() || !out.columnName.ok()) {
      queryError = status::kNoMemory;
      return nullptr;
    }
    out.type = def.type;
    out.length = def.length;
    // Widths 4, 10 and 2 give 16, with no padding between fields.
    layout->rowLength += def.length;
  }
  return layout;
}

}  // namespace velm
