// PlanHashJoins / HashJoinNext: which entries read a hash table, its
// build on first use, and the search for the outer rows' key.
#include "query/hash_join.h"

#include <cstring>

#include "common/run_options.h"
#include "query/join_key.h"
#include "query/sql.h"

namespace velm {
namespace {

// The most key columns an entry's key takes (a statement has at most 25
// conditions).
constexpr std::size_t kMaxKeyColumns = 32;

// The column of `table` that an equality join condition ties to a table
// placed before `position`: the key column, or false when the condition is
// no such tie.
bool KeyColumnOf(const Condition& c, std::span<const PlanEntry> plan, int position,
                 JoinKeyColumn* key) {
  if (c.op != kOpEqual || !c.IsJoin()) return false;
  const int table = plan[static_cast<std::size_t>(position)].table;
  const bool left = c.left.table == table;
  if (left == (c.right.table == table)) return false;  // neither, or both of its columns
  const ColumnRef outer = left ? c.right : c.left;
  for (int p = 0; p < position; ++p) {
    if (plan[static_cast<std::size_t>(p)].table == outer.table) {
      *key = {left ? c.left.column : c.right.column, outer};
      return true;
    }
  }
  return false;
}

void MarkEntry(std::span<const PlanEntry> plan, int position, PlanEntry& entry) {
  if (entry.index >= 0) return;
  std::size_t count = 0;
  JoinKeyColumn key;
  for (int i = 0; i < entry.conditionCount; ++i) {
    const Condition& c = *entry.conditions[static_cast<std::size_t>(i)];
    // Testing "matches" compiles its pattern, and an empty pattern means
    // the one compiled last: the rows a hash table skips would have
    // changed what a later empty pattern means.
    if (c.op == kOpMatches) return;
    count += KeyColumnOf(c, plan, position, &key);
  }
  if (count == 0 || count > kMaxKeyColumns) return;
  EntryHashJoin& hash = entry.hash;
  if (!hash.keys.Allocate(count) || !hash.probeKey.Allocate(count)) {
    hash.keys.Release();
    hash.probeKey.Release();
    return;
  }
  std::size_t k = 0;
  for (int i = 0; i < entry.conditionCount; ++i) {
    if (KeyColumnOf(*entry.conditions[static_cast<std::size_t>(i)], plan, position, &key)) {
      hash.keys[k++] = key;
    }
  }
  hash.mode = HashJoinMode::kPending;
}

// Builds the entry's hash table within what is left of the statement's
// memory for hash tables; false (the entry goes back to the nested loop)
// when it cannot be built.
bool Build(FetchState& fetch, PlanEntry& entry) {
  EntryHashJoin& hash = entry.hash;
  const QueryTable& inner = fetch.rdb->tables[static_cast<std::size_t>(entry.table)];
  const ColumnDef* columns[kMaxKeyColumns];
  for (std::size_t k = 0; k < hash.keys.size(); ++k) {
    columns[k] = &inner.column(hash.keys[k].innerColumn);
  }
  const std::size_t memory = Options().hashJoinMemory;
  const std::size_t left = memory > fetch.hashJoinBytes ? memory - fetch.hashJoinBytes : 0;
  if (hash.table.Build(inner.schema->handle->dataFiles, {columns, hash.keys.size()}, left) !=
      status::kOk) {
    hash.mode = HashJoinMode::kNestedLoop;
    hash.keys.Release();
    hash.probeKey.Release();
    return false;
  }
  fetch.hashJoinBytes += hash.table.bytes();
  hash.mode = HashJoinMode::kBuilt;
  return true;
}

}  // namespace

void PlanHashJoins(std::span<PlanEntry> plan) {
  if (!Options().hashJoin) return;
  for (std::size_t p = 1; p < plan.size(); ++p) MarkEntry(plan, static_cast<int>(p), plan[p]);
}

bool HashJoinNext(FetchState& fetch, PlanEntry& entry, Status* s) {
  EntryHashJoin& hash = entry.hash;
  if (hash.mode == HashJoinMode::kNestedLoop) return false;
  if (hash.mode == HashJoinMode::kPending && !Build(fetch, entry)) return false;
  const RDB& rdb = *fetch.rdb;
  const QueryTable& inner = rdb.tables[static_cast<std::size_t>(entry.table)];
  if (entry.restart == 1) {
    for (std::size_t k = 0; k < hash.keys.size(); ++k) {
      const JoinKeyColumn& key = hash.keys[k];
      const QueryTable& outer = rdb.tables[static_cast<std::size_t>(key.outer.table)];
      hash.probeKey[k] =
          ProbeKeyPart(inner.column(key.innerColumn), outer.column(key.outer.column), outer.row());
    }
    hash.probe = hash.table.Find(hash.probeKey.span());
    entry.restart = 0;
  }
  const std::int32_t position = hash.table.Next(&hash.probe, hash.probeKey.span());
  if (position < 0) {
    *s = status::kNotFound;
    return true;
  }
  std::span<const std::byte> row = hash.table.Row(position);
  std::memcpy(inner.row().data(), row.data(), row.size());
  entry.recordNumber = hash.table.RecordNumber(position);
  *s = status::kOk;
  return true;
}

int HashJoinsBuilt(const FetchState& fetch) {
  int built = 0;
  auto count = [&built](const Plan& plan) {
    for (const PlanEntry& entry : plan) built += entry.hash.mode == HashJoinMode::kBuilt;
  };
  count(fetch.plan);
  for (const Plan& plan : fetch.groupPlans) count(plan);
  return built;
}

}  // namespace velm
