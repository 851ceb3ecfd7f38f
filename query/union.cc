// Grouping, per-group plans and the merge by tuples.
#include "query/union.h"

#include "query/fetch_steps.h"
#include "query/hash_join.h"
#include "query/plan.h"
#include "query/query_state.h"
#include "storage/data_file.h"

namespace velm {
namespace {

std::span<PlanEntry> PlanOf(FetchState& fetch, int group) {
  return fetch.groupPlans[static_cast<std::size_t>(group)].span();
}

int LastPosition(FetchState& fetch, int group) {
  return static_cast<int>(PlanOf(fetch, group).size()) - 1;
}

// The record numbers of a group's current rows, by table number.
void TupleOf(FetchState& fetch, int group, PageArray<int>& tuple) {
  for (const PlanEntry& entry : PlanOf(fetch, group)) {
    tuple[static_cast<std::size_t>(entry.table)] = entry.recordNumber;
  }
}

// <0, 0, >0 as group a's tuple is smaller than, equal to or greater than b's.
int CompareTuples(FetchState& fetch, int a, int b) {
  TupleOf(fetch, a, fetch.tupleA);
  TupleOf(fetch, b, fetch.tupleB);
  for (std::size_t t = 0; t < fetch.tupleA.size(); ++t) {
    if (fetch.tupleA[t] != fetch.tupleB[t]) return fetch.tupleA[t] < fetch.tupleB[t] ? -1 : 1;
  }
  return 0;
}

// Reads a group's current rows back into the tables' row buffers.
Status Reload(FetchState& fetch, int group) {
  for (const PlanEntry& entry : PlanOf(fetch, group)) {
    const QueryTable& table = fetch.rdb->tables[static_cast<std::size_t>(entry.table)];
    Status s = DataReadRecord(table.schema->handle->dataFiles, entry.recordNumber, table.row());
    if (s != status::kOk) return s;
  }
  return status::kOk;
}

// Advances a group's plan from `position`; a used-up group turns inactive.
Status Advance(FetchState& fetch, int group, int position) {
  Status s = AdvancePlanOf(fetch, PlanOf(fetch, group), position);
  if (s == status::kNotFound) {
    fetch.active[static_cast<std::size_t>(group)] = 0;
    return status::kOk;
  }
  return s;
}

// Delivers the active group with the smallest tuple (the lowest-numbered
// among equal ones).
Status Choose(FetchState& fetch) {
  const int groups = static_cast<int>(fetch.groupPlans.size());
  int best = -1;
  for (int g = 0; g < groups; ++g) {
    if (fetch.active[static_cast<std::size_t>(g)] == 0) continue;
    if (best < 0 || CompareTuples(fetch, g, best) < 0) best = g;
  }
  fetch.currentGroup = -1;
  if (best < 0) return status::kNotFound;
  if (Status s = Reload(fetch, best); s != status::kOk) return s;
  fetch.currentGroup = best;
  return status::kOk;
}

}  // namespace

Status UnionPlan(SQL_t& sql) {
  FetchState& fetch = QueryEngine().fetch;
  const RDB& rdb = *sql.rdb;
  std::span<const Condition> conditions = sql.conditions.span();
  const int count = static_cast<int>(conditions.size());
  int groups = 1;
  for (int i = 0; i + 1 < count; ++i) groups += conditions[i].connective == 1 ? 1 : 0;
  if (!fetch.groupPlans.Allocate(static_cast<std::size_t>(groups)) ||
      !fetch.active.Allocate(static_cast<std::size_t>(groups)) ||
      !fetch.tupleA.Allocate(rdb.tables.size()) || !fetch.tupleB.Allocate(rdb.tables.size())) {
    return status::kNoMemory;
  }
  // A group runs up to and including a condition joined to the next by
  // "or", or up to the last condition.
  int first = 0;
  for (int g = 0; g < groups; ++g) {
    int last = first;
    while (last + 1 < count && conditions[last].connective != 1) ++last;
    Plan& plan = fetch.groupPlans[static_cast<std::size_t>(g)];
    std::span<const Condition> group = conditions.subspan(
        static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    if (Status s = PlanBuild(rdb, group, &plan); s != status::kOk) return s;
    for (PlanEntry& entry : plan) entry.index = -1;
    PlanHashJoins(plan.span());
    first = last + 1;
  }
  fetch.currentGroup = -1;
  return status::kOk;
}

Status UnionFirst(const RDB&) {
  FetchState& fetch = QueryEngine().fetch;
  const int groups = static_cast<int>(fetch.groupPlans.size());
  for (int g = 0; g < groups; ++g) {
    fetch.active[static_cast<std::size_t>(g)] = 1;
    if (Status s = Advance(fetch, g, 0); s != status::kOk) return s;
  }
  return Choose(fetch);
}

Status UnionNext(const RDB&) {
  FetchState& fetch = QueryEngine().fetch;
  const int c = fetch.currentGroup;
  if (c < 0) return status::kNotFound;
  const int groups = static_cast<int>(fetch.groupPlans.size());
  bool holdsCurrent = true;
  // Every other group at the delivered combination moves past it, so the
  // combination is not delivered again.
  for (int g = 0; g < groups; ++g) {
    if (g == c || fetch.active[static_cast<std::size_t>(g)] == 0) continue;
    if (CompareTuples(fetch, g, c) != 0) continue;
    if (!holdsCurrent) {
      if (Status s = Reload(fetch, c); s != status::kOk) return s;
    }
    if (Status s = Advance(fetch, g, LastPosition(fetch, g)); s != status::kOk) return s;
    holdsCurrent = false;
  }
  if (!holdsCurrent) {
    if (Status s = Reload(fetch, c); s != status::kOk) return s;
  }
  if (Status s = Advance(fetch, c, LastPosition(fetch, c)); s != status::kOk) return s;
  return Choose(fetch);
}

}  // namespace velm
