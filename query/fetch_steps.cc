// The nested-loop advance, the table fetch of one plan entry, the driving
// condition, the scan search, the condition and field tests.
//
// EntrySearchesIndex decides between the index path and the record-order
// path of an entry: an entry with an index searches its driving condition
// with IndexSearch and reads an unconstrained table in key order with
// IndexRewind / IndexReadNext.  On the record-order path, an entry that
// PlanHashJoins marked takes its records from a hash table (ScanNext);
// everything else about it stays as it is.
#include "query/fetch_steps.h"

#include <cstring>

#include "pattern/pattern.h"
#include "query/cursor.h"
#include "query/hash_join.h"
#include "query/index_search.h"
#include "query/join_key.h"
#include "query/sql.h"
#include "storage/data_file.h"

namespace velm {
namespace {

int Mirror(int op) {
  switch (op) {
    case kOpLess:
      return kOpGreater;
    case kOpGreater:
      return kOpLess;
    case kOpLessEqual:
      return kOpGreaterEqual;
    case kOpGreaterEqual:
      return kOpLessEqual;
    default:
      return op;
  }
}

// Copies the field as text, zero-terminated, into `buffer`; the view of the
// copy, or an empty view with *s = 2 when the buffer cannot grow.
std::string_view CopyFieldText(GrowBuffer& buffer, const ColumnDef& column,
                               std::span<const std::byte> row, Status* s) {
  if (!buffer.Reserve(static_cast<std::size_t>(column.length) + 1)) {
    *s = status::kNoMemory;
    return {};
  }
  std::string_view text = FieldText(column, row);
  std::memcpy(buffer.chars(), text.data(), text.size());
  buffer.chars()[text.size()] = '\0';
  *s = status::kOk;
  return {buffer.chars(), text.size()};
}

// The copy of the other table's column that a join condition compares with.
std::string_view JoinValue(FetchState& fetch, ColumnRef other, Status* s) {
  const QueryTable& table = fetch.rdb->tables[other.table];
  return CopyFieldText(fetch.valueBuffer, table.column(other.column), table.row(), s);
}

bool Holds(int op, Status compared) {
  switch (op) {
    case kOpEqual:
      return compared == status::kCompareEqual;
    case kOpLess:
      return compared == status::kCompareLess;
    case kOpGreater:
      return compared == status::kCompareGreater;
    case kOpLessEqual:
      return compared != status::kCompareGreater;
    case kOpGreaterEqual:
      return compared != status::kCompareLess;
    case kOpNotEqual:
      return compared != status::kCompareEqual;
    default:
      return false;
  }
}

// Compiles a "matches" value into the current pattern, with room in the
// pattern text buffer for a field of `width` bytes.
Status PreparePattern(FetchState& fetch, int width, std::string_view value) {
  if (!fetch.patternBuffer.Reserve(static_cast<std::size_t>(width) + 1)) return status::kNoMemory;
  if (PatternCompile(value.data()) != nullptr) return status::kSyntax;
  return status::kOk;
}

// The field test once the pattern of a "matches" value is compiled.
Status TestCompiled(FetchState& fetch, const TableSchema& schema, int column,
                    std::span<const std::byte> row, std::string_view value, int op) {
  const ColumnDef& def = *schema.columns[column];
  if (op == kOpMatches) {
    std::string_view text = FieldText(def, row);
    std::memcpy(fetch.patternBuffer.chars(), text.data(), text.size());
    fetch.patternBuffer.chars()[text.size()] = '\0';
    return PatternExecute(fetch.patternBuffer.chars()) != 0 ? status::kOk : status::kFailed;
  }
  if (op < kOpEqual || op > kOpNotEqual) return status::kFailed;
  Status compared = FieldCompare(schema, column, value, row);
  if (compared < status::kCompareLess || compared > status::kCompareGreater) return compared;
  return Holds(op, compared) ? status::kOk : status::kFailed;
}

// Reads the first record in use at or after the entry's recordNumber into
// the table's row buffer.  An entry joined through a hash table takes the
// next record of its outer rows' key instead: the records it skips are
// those whose key differs, which fail one of the entry's conditions.
Status ScanNext(FetchState& fetch, const QueryTable& table, PlanEntry& entry) {
  if (Status s = status::kOk; HashJoinNext(fetch, entry, &s)) return s;
  std::int32_t number = -1;
  Status s =
      entry.window.Next(table.schema->handle->dataFiles, entry.recordNumber, table.row(), &number);
  if (s == status::kOk) entry.recordNumber = number;
  return s;
}

// The entry's next row without a condition: in key order through its index,
// else in record order.
Status NextRow(FetchState& fetch, const QueryTable& table, PlanEntry& entry) {
  if (!EntrySearchesIndex(entry)) return ScanNext(fetch, table, entry);
  TableHandle& handle = *table.schema->handle;
  if (entry.restart == 1) {
    if (Status s = IndexRewind(handle, entry.index); s != status::kOk) return s;
    entry.restart = 0;
  }
  Status s = IndexReadNext(handle, entry.index, table.row());
  if (s == status::kOk) {
    entry.recordNumber =
        handle.indexHandles[static_cast<std::size_t>(entry.index)]->entry.recordNumber;
  }
  return s;
}

// The scan search: the first record at or after the entry's recordNumber
// whose column satisfies `op` with `value`.
Status ScanSearch(FetchState& fetch, PlanEntry& entry, int column, int op, std::string_view value) {
  const QueryTable& table = fetch.rdb->tables[entry.table];
  const TableSchema& schema = *table.schema;
  if (op == kOpMatches) {
    if (Status s = PreparePattern(fetch, schema.columns[column]->length, value); s != 0) return s;
  }
  for (;;) {
    if (Status s = ScanNext(fetch, table, entry); s != status::kOk) return s;
    Status tested = TestCompiled(fetch, schema, column, table.row(), value, op);
    if (tested == status::kOk) return status::kOk;
    if (tested != status::kFailed) return tested;
    ++entry.recordNumber;
  }
}

// The next row whose column satisfies `op` with `value`: through the entry's
// index when it has one, else by the scan search.
// An empty value taken from another table's row cannot be looked up, yet
// the rows whose field is empty equal it: they are the entries at the start
// of the index that are not greater than the empty value.  (An empty literal
// is refused by the lookup with 4.)
Status Search(FetchState& fetch, PlanEntry& entry, int column, int op, std::string_view value,
              bool joined = false) {
  if (!EntrySearchesIndex(entry)) return ScanSearch(fetch, entry, column, op, value);
  if (joined && op == kOpEqual && value.empty()) op = kOpLessEqual;
  const QueryTable& table = fetch.rdb->tables[entry.table];
  return IndexSearch(fetch, *table.schema, entry.index, &entry.restart, column, op, value,
                     table.row(), &entry.recordNumber);
}

// Finds the entry's next candidate row with its driving condition.
Status Drive(FetchState& fetch, std::span<PlanEntry> plan, int position) {
  PlanEntry& entry = plan[position];
  const Condition& c = *entry.conditions[0];
  const int t = entry.table;
  if (!c.IsJoin()) {
    if (c.left.table != t) return status::kNotFound;
    return Search(fetch, entry, c.left.column, c.op, c.valueView());
  }
  if (c.left.table == t && c.right.table == t) {
    // Both columns are this table's: read its rows until one satisfies it.
    const QueryTable& table = fetch.rdb->tables[t];
    for (;;) {
      if (Status s = NextRow(fetch, table, entry); s != status::kOk) return s;
      Status tested = ConditionTest(*fetch.rdb, plan, position, c);
      if (tested == status::kOk) return status::kOk;
      if (tested != status::kFailed) return tested;
      ++entry.recordNumber;
    }
  }
  Status s = status::kOk;
  if (c.left.table == t) {
    std::string_view value = JoinValue(fetch, c.right, &s);
    if (s != status::kOk) return s;
    return Search(fetch, entry, c.left.column, c.op, value, true);
  }
  if (c.right.table == t) {
    std::string_view value = JoinValue(fetch, c.left, &s);
    if (s != status::kOk) return s;
    return Search(fetch, entry, c.right.column, Mirror(c.op), value, true);
  }
  return status::kNotFound;
}

// Fetches the next row of the entry's table that satisfies all of the
// entry's conditions, from its recordNumber on.
Status TableFetch(FetchState& fetch, std::span<PlanEntry> plan, int position) {
  PlanEntry& entry = plan[position];
  if (entry.conditionCount == 0) return NextRow(fetch, fetch.rdb->tables[entry.table], entry);
  for (;;) {
    if (Status s = Drive(fetch, plan, position); s != status::kOk) return s;
    bool all = true;
    for (int k = 1; k < entry.conditionCount && all; ++k) {
      all = ConditionTest(*fetch.rdb, plan, position, *entry.conditions[k]) == status::kOk;
    }
    if (all) return status::kOk;
    ++entry.recordNumber;
  }
}

}  // namespace

bool EntrySearchesIndex(const PlanEntry& entry) { return entry.index >= 0; }

Status FieldTest(FetchState& fetch, const TableSchema& schema, int column,
                 std::span<const std::byte> row, std::string_view value, int op) {
  if (op == kOpMatches) {
    if (Status s = PreparePattern(fetch, schema.columns[column]->length, value); s != 0) return s;
  }
  return TestCompiled(fetch, schema, column, row, value, op);
}

Status AdvancePlan(FetchState& fetch, int position) {
  return AdvancePlanOf(fetch, fetch.plan.span(), position);
}

Status AdvancePlanOf(FetchState& fetch, std::span<PlanEntry> plan, int position) {
  const int last = static_cast<int>(plan.size()) - 1;
  int p = position;
  for (;;) {
    PlanEntry& entry = plan[p];
    ++entry.recordNumber;
    Status s = TableFetch(fetch, plan, p);
    if (s == status::kOk) {
      if (p == last) return status::kOk;
      ++p;
      continue;
    }
    if (s != status::kNotFound) return s;
    if (p == 0) return status::kNotFound;
    entry.recordNumber = -1;
    entry.restart = 1;
    --p;
  }
}

Status ConditionTest(const RDB& rdb, std::span<const PlanEntry> plan, int position,
                     const Condition& condition) {
  FetchState& fetch = QueryEngine().fetch;
  const PlanEntry& entry = plan[position];
  const ColumnRef left = condition.left;
  const QueryTable& leftTable = rdb.tables[left.table];
  if (!condition.IsJoin()) {
    return FieldTest(fetch, *leftTable.schema, left.column, leftTable.row(), condition.valueView(),
                     condition.op);
  }
  const ColumnRef right = condition.right;
  const QueryTable& rightTable = rdb.tables[right.table];
  Status s = status::kOk;
  if (left.table == right.table || entry.table == left.table) {
    std::string_view value =
        CopyFieldText(fetch.valueBuffer, rightTable.column(right.column), rightTable.row(), &s);
    if (s != status::kOk) return s;
    return FieldTest(fetch, *leftTable.schema, left.column, leftTable.row(), value, condition.op);
  }
  if (entry.table == right.table) {
    std::string_view value =
        CopyFieldText(fetch.valueBuffer, leftTable.column(left.column), leftTable.row(), &s);
    if (s != status::kOk) return s;
    return FieldTest(fetch, *rightTable.schema, right.column, rightTable.row(), value,
                     Mirror(condition.op));
  }
  return status::kFailed;
}

Status FieldCompare(const TableSchema& schema, int column, std::string_view value,
                    std::span<const std::byte> row) {
  const ColumnDef& def = *schema.columns[column];
  if (def.type == kTypeChar) {
    std::string_view text = FieldText(def, row);
    std::size_t common = std::min(text.size(), value.size());
    int r = std::memcmp(text.data(), value.data(), common);
    if (r == 0) {
      if (text.size() == value.size()) return status::kCompareEqual;
      return text.size() < value.size() ? status::kCompareLess : status::kCompareGreater;
    }
    return r < 0 ? status::kCompareLess : status::kCompareGreater;
  }
  // time, date, bin: the full width against the value taken to that width.
  const auto* field = reinterpret_cast<const unsigned char*>(row.data()) + def.offset;
  const std::size_t width = static_cast<std::size_t>(def.length);
  const std::size_t common = std::min(width, value.size());
  int r = std::memcmp(field, value.data(), common);
  if (r != 0) return r < 0 ? status::kCompareLess : status::kCompareGreater;
  for (std::size_t i = common; i < width; ++i) {
    if (field[i] != 0) return status::kCompareGreater;
  }
  return status::kCompareEqual;
}

}  // namespace velm
