// Hash join: an entry of a plan that has no index to search and is tied to
// the tables before it by equality join conditions reads its table from a
// hash table of the table's rows instead of scanning the data file once per
// row of the tables before it.  Internal to the query engine.
//
// The nested loop reads such an entry's table in record order for every
// combination of outer rows, and delivers the records that satisfy all of
// the entry's conditions.  Every equality join condition of the entry is
// among them, and such a condition holds exactly when the inner row's key
// (join_key.h) equals the key taken from the outer rows.  So the hash table
// gives, for the current outer rows, the records with that key in record
// order -- a subsequence of the records the scan would read, missing only
// records that fail a condition -- and the row scan tests each of them with
// the entry's conditions exactly as it tests a scanned record.  Testing the
// records it skips changes nothing else (the entry has no "matches"
// condition, below).  The rows and their order are those of the nested
// loop, and so is everything built on them (ORDER BY, the merge of an "or"
// query).
//
// The hash table is built once per fetch, when the entry first looks for a
// row, so a join whose outer rows find nothing never reads the inner table.
// An entry falls back to the nested loop for the rest of the fetch when its
// table cannot be built: the statement's hash tables would together hold
// more than RunOptions::hashJoinMemory, a block cannot be had, or the table
// cannot be read (the scan then meets the same failure where it would
// have).  VELM_HASH_JOIN=0 (RunOptions::hashJoin) keeps every entry on the
// nested loop.
#pragma once

#include <span>

#include "common/status.h"
#include "query/plan.h"
#include "query/query_state.h"

namespace velm {

// Marks every entry of the plan that can read its table from a hash table:
// not the first, without index, with at least one condition "=" between a
// column of its table and a column of a table placed before it (every such
// condition is a key column), and without "matches" condition.  Testing a
// "matches" condition compiles its pattern, and an empty pattern stands for
// the pattern compiled last, so the rows the scan tests and a hash table
// skips can change what that condition means for a later row: such an
// entry keeps the nested loop.  Entries whose key cannot be allocated stay
// on the nested loop too.  Does nothing when hash joins are switched off.
// REQUIRES: the entries' indexes are final (after IndexUseOff and OR mode).
void PlanHashJoins(std::span<PlanEntry> plan);

// The next row of a marked entry's table for the current outer rows, in
// record order, into the table's row buffer, with the entry's recordNumber
// set: true with *s 0, or with *s 10 when none is left.  entry.restart 1
// starts the rows of new outer rows (and is cleared).  The first call
// builds the hash table; false when the entry reads its table by the
// nested loop (never marked, or its table could not be built: nothing of
// the entry has moved then).
// REQUIRES: fetch is bound to the entry's RDB; the outer rows of the
// entry's key columns are in their tables' row buffers.
[[nodiscard]] bool HashJoinNext(FetchState& fetch, PlanEntry& entry, Status* s);

// How many entries of the fetch's plans read their table from a hash table.
[[nodiscard]] int HashJoinsBuilt(const FetchState& fetch);

}  // namespace velm
