// PlanBuild / IndexFor: the join order and the conditions of each table.
#include "query/plan.h"

namespace velm {
namespace {

// Entries are filled front to back, so a position is also a loop depth and the first filled_
// entries are the tables placed so far. Callers look with EntryOf before NewEntry, which keeps one
// entry per table and filled_ within the plan's size.
class PlanMaker {
 public:
  PlanMaker(const RDB& rdb, Plan& plan, std::size_t capacity)
      : rdb_(rdb), plan_(plan), capacity_(capacity) {}

  // Entry position of the table, or -1 when it has none yet.
  int EntryOf(int table) const {
    for (int i = 0; i < filled_; ++i) {
      if (plan_[i].table == table) return i;
    }
    return -1;
  }

  // A new entry for the table, without conditions.
  int NewEntry(int table, int index) {
    PlanEntry& entry = plan_[filled_];
    entry.table = table;
    entry.index = index;
    return filled_++;
  }

  // Adds the condition to the entry; when it is the entry's first, the
  // condition's column on the entry's table chooses the index.
  Status Add(int position, const Condition& condition, int column) {
    PlanEntry& entry = plan_[position];
    if (static_cast<std::size_t>(entry.conditionCount) >= capacity_) return status::kFailed;
    // Replaces whatever index NewEntry was given, so the -1 passed there is a placeholder. Later
    // conditions leave the index alone.
    if (entry.conditionCount == 0) entry.index = IndexFor(rdb_, entry.table, column);
    entry.conditions[entry.conditionCount++] = &condition;
    return status::kOk;
  }

  // Places the condition on `table` (whose column it tests as `column`).
  Status Place(const Condition& condition, int table, int column) {
    int position = EntryOf(table);
    if (position < 0) position = NewEntry(table, -1);
    return Add(position, condition, column);
  }

  // The column the condition tests on `table`.
  static int ColumnOn(const Condition& condition, int table) {
    // When both sides name this table, the left column is used.
    return condition.left.table == table ? condition.left.column : condition.right.column;
  }

  // Takes joins that touch a placed table first, and starts an unconnected pair only after a full
  // scan finds none. With no literals and joins 1=2, then 0=1, the first scan places nothing; the
  // second starts tables 1 and 2, and table 0 then joins through 1, giving the order 1, 2, 0.
  Status PlaceJoins(std::span<const Condition> conditions) {
    PageArray<const Condition*> joins;
    std::size_t joinCount = 0;
    for (const Condition& c : conditions) joinCount += c.IsJoin() ? 1 : 0;
    if (!joins.Allocate(joinCount)) return status::kNoMemory;
    std::size_t n = 0;
    for (const Condition& c : conditions) {
      if (c.IsJoin()) joins[n++] = &c;
    }
    std::size_t remaining = joinCount;
    bool strict = true;
    std::size_t i = 0;
    while (remaining > 0) {
      if (i == joinCount) {
        if (!strict) break;
        strict = false;
        i = 0;
        continue;
      }
      const Condition* c = joins[i];
      if (c == nullptr) {
        ++i;
        continue;
      }
      const int leftTable = c->left.table;
      const int rightTable = c->right.table;
      const int left = EntryOf(leftTable);
      const int right = EntryOf(rightTable);
      Status s = status::kOk;
      bool rescan = true;
      if (left >= 0 && right < 0) {
        s = Add(NewEntry(rightTable, -1), *c, c->right.column);
      } else if (right >= 0 && left < 0) {
        s = Add(NewEntry(leftTable, -1), *c, c->left.column);
      } else if (left >= 0 && right >= 0) {
        // Both rows are known only at the deeper of the two loops, so the test belongs there.
        int later = right > left ? right : left;
        s = Add(later, *c, ColumnOn(*c, plan_[later].table));
        // No table was added, so joins skipped earlier in this scan are still unconnected and need
        // no second look.
        rescan = false;
      } else if (strict) {
        ++i;
        continue;
      } else if (leftTable == rightTable) {
        s = Add(NewEntry(leftTable, -1), *c, c->left.column);
        strict = true;
      } else {
        const int first = leftTable < rightTable ? leftTable : rightTable;
        const int second = leftTable < rightTable ? rightTable : leftTable;
        // This entry gets an index but no condition; if one lands here later, Add chooses the
        // index again.
        NewEntry(first, IndexFor(rdb_, first, ColumnOn(*c, first)));
        s = Add(NewEntry(second, -1), *c, ColumnOn(*c, second));
        strict = true;
      }
      if (s != status::kOk) return s;
      // Clearing the slot instead of closing the gap keeps the remaining joins in written order.
      joins[i] = nullptr;
      --remaining;
      if (rescan) {
        i = 0;
      } else {
        ++i;
      }
    }
    return status::kOk;
  }

  // Must run after PlaceJoins, which would otherwise see every table as placed. With three tables
  // and conditions on table 2 alone, the order is 2, 0, 1.
  void PlaceTheRest() {
    for (int t = 0; t < rdb_.tableCount; ++t) {
      if (EntryOf(t) < 0) NewEntry(t, -1);
    }
  }

 private:
  const RDB& rdb_;
  Plan& plan_;
  std::size_t capacity_;
  int filled_ = 0;
};

}  // namespace

int IndexFor(const RDB& rdb, int table, int column) {
  const TableSchema& schema = *rdb.tables[table].schema;
  for (int i = 0; i < schema.indexCount; ++i) {
    // A column that comes second or later in an index key does not count.
    if (schema.indexes[i]->keyColumns[0] == column) return i;
  }
  return -1;
}

Status PlanBuild(const RDB& rdb, std::span<const Condition> conditions, Plan* plan) {
  // Filled locally and moved out at the end, so a failure leaves *plan untouched.
  Plan built;
  if (!built.Allocate(static_cast<std::size_t>(rdb.tableCount))) return status::kNoMemory;
  for (PlanEntry& entry : built) {
    // All conditions may fall on one table, so each entry has room for the full count.
    if (!entry.conditions.Allocate(conditions.size())) return status::kNoMemory;
  }
  PlanMaker maker(rdb, built, conditions.size());
  // Literal conditions: those on an indexed column first, then the others.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Condition& c : conditions) {
      if (c.IsJoin()) continue;
      bool indexed = IndexFor(rdb, c.left.table, c.left.column) >= 0;
      // Pass 0 takes the indexed conditions and pass 1 the rest, so each literal is placed once.
      if (indexed != (pass == 0)) continue;
      if (Status s = maker.Place(c, c.left.table, c.left.column); s != status::kOk) return s;
    }
  }
  if (Status s = maker.PlaceJoins(conditions); s != status::kOk) return s;
  maker.PlaceTheRest();
  *plan = std::move(built);
  return status::kOk;
}

}  // namespace velm
