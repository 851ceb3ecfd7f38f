// CursorFirst / CursorNext / CursorResume and the rest of the fetch state.
#include "query/cursor.h"

#include <cstring>

#include "query/fetch_steps.h"
#include "query/hash_join.h"
#include "query/query_state.h"
#include "query/union.h"

namespace velm {
namespace {

// A query is in OR mode when a condition before the last is joined to the
// next by "or"; the last condition's connective is never looked at.
bool IsOrMode(const SQL_t& sql) {
  for (int i = 0; i + 1 < sql.conditionCount; ++i) {
    if (sql.conditions[i].connective == 1) return true;
  }
  return false;
}

// Builds the delivered row from the result columns: each field cut at its
// first zero byte and filled up with zero bytes.
void AssembleRow(const RDB& rdb, std::span<std::byte> rowOut) {
  std::byte* out = rowOut.data();
  for (const ColumnRef& ref : rdb.resultColumns) {
    const ColumnDef& def = rdb.column(ref);
    const std::size_t width = static_cast<std::size_t>(def.length);
    const std::byte* field = rdb.tables[ref.table].row().data() + def.offset;
    const void* zero = std::memchr(field, 0, width);
    std::size_t length =
        zero == nullptr ? width
                        : static_cast<std::size_t>(static_cast<const std::byte*>(zero) - field);
    std::memcpy(out, field, length);
    std::memset(out + length, 0, width - length);
    out += width;
  }
}

// Ends a fetch call: a row is assembled on 0; any other code drops the state.
Status Deliver(Status s, std::span<std::byte> rowOut) {
  FetchState& fetch = QueryEngine().fetch;
  if (s == status::kOk) {
    AssembleRow(*fetch.rdb, rowOut);
  } else {
    CursorReset();
  }
  return s;
}

}  // namespace

void CursorReset() {
  FetchState& fetch = QueryEngine().fetch;
  fetch.rdb = nullptr;
  fetch.sql = nullptr;
  fetch.orMode = false;
  fetch.plan.Release();
  fetch.groupPlans.Release();
  fetch.active.Release();
  fetch.tupleA.Release();
  fetch.tupleB.Release();
  fetch.currentGroup = -1;
  fetch.valueBuffer.Release();
  fetch.patternBuffer.Release();
  fetch.hashJoinBytes = 0;
}

Status CursorRelease(const RDB* rdb) {
  if (rdb != nullptr && QueryEngine().fetch.rdb == rdb) CursorReset();
  return status::kOk;
}

Status CursorFirst(SQL_t& sql, std::span<std::byte> rowOut) {
  CursorReset();
  QueryEngineState& engine = QueryEngine();
  FetchState& fetch = engine.fetch;
  fetch.rdb = sql.rdb;
  fetch.sql = &sql;
  if (IsOrMode(sql)) {
    fetch.orMode = true;
    Status s = UnionPlan(sql);
    if (s != status::kOk) return Deliver(s, rowOut);
    return Deliver(UnionFirst(*sql.rdb), rowOut);
  }
  Status s = PlanBuild(*sql.rdb, sql.conditions.span(), &fetch.plan);
  if (s != status::kOk) return Deliver(s, rowOut);
  if (engine.indexUseOff) {
    for (PlanEntry& entry : fetch.plan) entry.index = -1;
  }
  PlanHashJoins(fetch.plan.span());
  return Deliver(AdvancePlan(fetch, 0), rowOut);
}

Status CursorNext(std::span<std::byte> rowOut) {
  FetchState& fetch = QueryEngine().fetch;
  if (fetch.rdb == nullptr) return status::kFailed;
  if (fetch.orMode) return Deliver(UnionNext(*fetch.rdb), rowOut);
  if (fetch.plan.empty()) return status::kFailed;
  return Deliver(AdvancePlan(fetch, static_cast<int>(fetch.plan.size()) - 1), rowOut);
}

Status CursorResume(SQL_t& sql, std::span<std::byte> rowOut) {
  FetchState& fetch = QueryEngine().fetch;
  const bool resumable = fetch.rdb == sql.rdb && fetch.sql == &sql && !fetch.orMode &&
                         fetch.plan.size() == 1 && !EntrySearchesIndex(fetch.plan[0]);
  if (!resumable) return CursorFirst(sql, rowOut);
  // Every record before the deleted one was tested already; the scan goes on
  // after it, which is where a fresh scan would first find a row.
  return CursorNext(rowOut);
}

int CursorRecordNumber(int position) {
  const FetchState& fetch = QueryEngine().fetch;
  if (fetch.rdb == nullptr) return -1;
  const Plan* plan = &fetch.plan;
  if (fetch.orMode) {
    if (fetch.currentGroup < 0) return -1;
    plan = &fetch.groupPlans[static_cast<std::size_t>(fetch.currentGroup)];
  }
  if (position < 0 || static_cast<std::size_t>(position) >= plan->size()) return -1;
  return (*plan)[static_cast<std::size_t>(position)].recordNumber;
}

int CursorHashJoins() { return HashJoinsBuilt(QueryEngine().fetch); }

void IndexUseOff() { QueryEngine().indexUseOff = true; }

void IndexUseOn() { QueryEngine().indexUseOff = false; }

}  // namespace velm
