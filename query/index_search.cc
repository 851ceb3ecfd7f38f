// The walks of the index-driven search, one per kind of operator.
#include "query/index_search.h"

#include <cstring>

#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "pattern/pattern.h"
#include "query/cursor.h"
#include "query/sql.h"
#include "storage/data_file.h"
#include "table/index_lookup.h"

namespace velm {
namespace {

IndexHandle& HandleOf(TableHandle& table, int index) {
  return *table.indexHandles[static_cast<std::size_t>(index)];
}

// Reads the entry that the last lookup or step left in the handle, so call it only after one has
// succeeded and before another moves the cursor.
std::int32_t EntryRecord(const TableSchema& schema, int index) {
  return HandleOf(*schema.handle, index).entry.recordNumber;
}

// Takes the entry at the cursor: its record into the row buffer.  The cursor
// already stands on the entry, so the record is read without stepping.
Status Take(const TableSchema& schema, int index, std::span<std::byte> row, int* recordNumber) {
  const std::int32_t number = EntryRecord(schema, index);
  Status s = DataReadRecord(schema.handle->dataFiles, number, row);
  if (s != status::kOk) return s;
  *recordNumber = number;
  return status::kOk;
}

// The key width of an index: the sum of its key columns' lengths.
int KeyLength(const TableSchema& schema, int index) {
  const IndexDef& def = *schema.indexes[index];
  int length = 0;
  for (int k = 0; k < def.keyCount; ++k) length += schema.columns[def.keyColumns[k]]->length;
  return length;
}

// The first call goes through the index lookup; later calls step on from the entry taken last and
// compare the decoded key column. The cursor must therefore stay where the previous call left it.
Status SearchEqual(const TableSchema& schema, int index, int* restart, int column,
                   std::string_view value, std::span<std::byte> row, int* recordNumber) {
  const ColumnDef& def = *schema.columns[column];
  // A value wider than the column can equal no field. *restart is left as it was, so a repeated
  // call gives the same answer.
  if (value.size() > static_cast<std::size_t>(def.length)) return status::kNotFound;
  if (*restart == 1) {
    *restart = 0;
    // The lookup finds every key that begins with the value; the field
    // must equal it.
    Status r = IndexLocate(schema, index, value, row);
    if (r == status::kCompareLess) return status::kNotFound;
    while (r == status::kCompareEqual) {
      // With the value "ab" the lookup can also stop at "abc"; that entry fails here and the loop
      // goes on to the next match.
      if (FieldCompare(schema, column, value, row) == status::kCompareEqual) {
        *recordNumber = EntryRecord(schema, index);
        IndexSearchClear();
        return status::kOk;
      }
      r = IndexNextEqual(schema, row);
    }
    return r;
  }
  const IndexDef& indexDef = *schema.indexes[index];
  // Such a key has at most one row per value, and the first call gave it. With key columns of 10
  // and 4 bytes the key length is 14, not 10, so several rows may share the value and the walk
  // goes on.
  if (indexDef.duplicatesAllowed == 0 && KeyLength(schema, index) == def.length) {
    return status::kNotFound;  // the column is the whole unique key
  }
  for (;;) {
    if (Status s = IndexNextRow(schema, index, row); s != status::kOk) return s;
    Status compared = FieldCompare(schema, column, value, row);
    if (compared == status::kCompareEqual) return Take(schema, index, row, recordNumber);
    // In key order greater fields follow the equal ones, so the first greater field ends the
    // search.
    if (compared != status::kCompareLess) return status::kNotFound;
  }
}

// Relies on key order: for "<" and 5 over the fields 3, 4, 5, 7, two calls give 3 and 4 and the
// third stops at 5. The record is read before the comparison, so that last call overwrites row and
// *recordNumber although it returns kNotFound.
Status SearchBelow(const TableSchema& schema, int index, int* restart, int column, int op,
                   std::string_view value, std::span<std::byte> row, int* recordNumber) {
  if (*restart == 1) {
    // A failed rewind leaves *restart at 1, so the next call rewinds again.
    if (Status s = IndexRewind(*schema.handle, index); s != status::kOk) return s;
    *restart = 0;
  }
  if (Status s = IndexReadNext(*schema.handle, index, row); s != status::kOk) return s;
  *recordNumber = EntryRecord(schema, index);
  Status compared = FieldCompare(schema, column, value, row);
  if (compared == status::kCompareLess) return status::kOk;
  if (op == kOpLessEqual && compared == status::kCompareEqual) return status::kOk;
  return status::kNotFound;  // every further entry is at least as large
}

// A status that is none of the three comparison results qualifies for no operator, and its entry
// is skipped.
bool Qualifies(int op, Status compared) {
  switch (op) {
    case kOpGreater:
      return compared == status::kCompareGreater;
    case kOpGreaterEqual:
      return compared == status::kCompareGreater || compared == status::kCompareEqual;
    default:  // kOpNotEqual
      return compared == status::kCompareGreater || compared == status::kCompareLess;
  }
}

// Tests entries one by one from the start of the index, without jumping to the value. A failed
// test never ends the walk, since qualifying entries may still follow; for "<>" they lie on both
// sides of the value.
Status SearchSkipping(FetchState& fetch, const TableSchema& schema, int index, int* restart,
                      int column, int op, std::string_view value, std::span<std::byte> row,
                      int* recordNumber) {
  if (*restart == 1) {
    if (Status s = IndexRewind(*schema.handle, index); s != status::kOk) return s;
    *restart = 0;
  }
  const ColumnDef& def = *schema.columns[column];
  if (op == kOpMatches) {
    // The extra byte holds the terminating zero when a field fills its whole width.
    if (!fetch.patternBuffer.Reserve(static_cast<std::size_t>(def.length) + 1)) {
      return status::kNoMemory;
    }
    // PatternExecute receives only the text and so uses the pattern compiled last. Compiling on
    // each call keeps a pattern compiled between two rows from being applied here.
    if (PatternCompile(value.data()) != nullptr) return status::kSyntax;
  }
  for (;;) {
    if (Status s = IndexNextRow(schema, index, row); s != status::kOk) return s;
    bool take = false;
    if (op == kOpMatches) {
      const char* field = reinterpret_cast<const char*>(row.data()) + def.offset;
      const std::size_t length = strnlen(field, static_cast<std::size_t>(def.length));
      std::memcpy(fetch.patternBuffer.chars(), field, length);
      fetch.patternBuffer.chars()[length] = '\0';
      take = PatternExecute(fetch.patternBuffer.chars()) != 0;
    } else {
      take = Qualifies(op, FieldCompare(schema, column, value, row));
    }
    if (take) return Take(schema, index, row, recordNumber);
  }
}

}  // namespace

Status IndexSearch(FetchState& fetch, const TableSchema& schema, int index, int* restart,
                   int column, int op, std::string_view value, std::span<std::byte> row,
                   int* recordNumber) {
  switch (op) {
    case kOpEqual:
      return SearchEqual(schema, index, restart, column, value, row, recordNumber);
    case kOpLess:
    case kOpLessEqual:
      return SearchBelow(schema, index, restart, column, op, value, row, recordNumber);
    case kOpGreater:
    case kOpGreaterEqual:
    case kOpNotEqual:
    case kOpMatches:
      return SearchSkipping(fetch, schema, index, restart, column, op, value, row, recordNumber);
    default:
      return status::kFailed;
  }
}

Status IndexReadNext(TableHandle& table, int index, std::span<std::byte> row) {
  Status s = IndexStepNext(table, index);
  if (s == status::kOk)
    s = DataReadRecord(table.dataFiles, HandleOf(table, index).entry.recordNumber, row);
  IndexLayer().lastError = s;
  return s;
}

Status IndexRewind(TableHandle& table, int index) {
  IndexLayer().lastError = status::kOk;
  IndexFile& file = HandleOf(table, index).file;
  int r = 0;
  Status s = RunIndexStep([&] { r = BtreeFirst(file); });
  // A step that ends without error but with r other than 1 gives the base code, with no failure
  // kind added.
  if (s == status::kOk && r != 1) s = kIndexFailureBase;
  IndexLayer().lastError = s;
  return s;
}

}  // namespace velm
