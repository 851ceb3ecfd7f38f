// The join planner: turns the conditions of one AND group into a plan, an
// order in which the query's tables are joined by nested loops, with for
// each table the conditions tested at its level.  The first condition of an
// entry drives the search for its candidate rows, through the entry's index
// when it has one.  There is no cost model; only the conditions, the index
// definitions and the order things are written in count:
//
//  1. literal conditions ('col op "value"') on a column that is the first key
//     column of an index, in the order written, go to their table;
//  2. then the other literal conditions;
//  3. then the join conditions (column against column), each to the later of
//     its two tables' entries, reaching tables not yet placed from placed
//     ones; when none connects to a placed table, the first join of two
//     unplaced tables places the smaller table number (without condition)
//     and then the other with the condition;
//  4. then every table still without entry, in table-number order.
//
// A table's entry is made when its first condition is placed; that
// condition chooses the entry's index: the lowest-numbered index whose first
// key column is the condition's column on that table (IndexFor), else -1.
#pragma once

#include <span>
#include <string_view>

#include "common/status.h"
#include "query/hash_join_table.h"
#include "query/page_array.h"
#include "query/rdb.h"
#include "query/record_window.h"
#include "query/sql.h"

namespace velm {

// A column of an equality join condition that keys an entry's hash table:
// the column of the entry's own table, and the column of a table placed
// before it whose current row gives the value looked up.
struct JoinKeyColumn {
  int innerColumn = -1;
  ColumnRef outer;
};

// How an entry without an index reads its table: by the nested loop (record
// order, from the data file), or from a hash table of the table's rows,
// built on first use (hash_join.h).
enum class HashJoinMode { kNestedLoop, kPending, kBuilt };

struct EntryHashJoin {
  HashJoinMode mode = HashJoinMode::kNestedLoop;
  PageArray<JoinKeyColumn> keys;         // one per equality join condition
  PageArray<std::string_view> probeKey;  // the key looked up for the current outer rows
  HashJoinTable table;
  HashJoinTable::Probe probe;
};

// One table's place in a plan.
struct PlanEntry {
  int table = -1;         // table number in the RDB
  int index = -1;         // index the driving condition searches, or -1
  int restart = 1;        // 1: the next search starts afresh
  int recordNumber = -1;  // record number of the table's current row
  int conditionCount = 0;
  PageArray<const Condition*> conditions;  // capacity: the group's condition count
  RecordWindow window;  // records read ahead when the table is read in record order
  EntryHashJoin hash;   // the rows of an equality join, when they come from a hash table
};

// Exactly one entry per table of the RDB, outermost loop first.
using Plan = PageArray<PlanEntry>;

// Builds the plan of one group.  Returns 0 with *plan filled, 2 when an
// allocation fails, 99 when an entry would get more conditions than its
// capacity.  The conditions are referred to, not copied.
// REQUIRES: plan != nullptr; every condition's columns are columns of rdb;
// the conditions outlive the plan.
[[nodiscard]] Status PlanBuild(const RDB& rdb, std::span<const Condition> conditions, Plan* plan);

// The lowest-numbered index of the table whose first key column is `column`,
// or -1.  REQUIRES: 0 <= table < rdb.tableCount.
[[nodiscard]] int IndexFor(const RDB& rdb, int table, int column);

}  // namespace velm
