// OR mode of the row scan: a WHERE expression with "or" is cut into groups
// (the runs of conditions joined by "and"), each group is planned on its
// own without indexes, so that every group reads its tables in record
// order, and the groups' combinations are merged into one stream ordered by
// their tuples -- the record numbers of the combination's rows by table
// number -- in which a combination that several groups hold at the same
// moment comes once.  With one table the rows come in record-number order,
// each once.  Internal to the query engine; the state lives in the fetch
// state (query_state.h).
#pragma once

#include "common/status.h"
#include "query/sql.h"

namespace velm {

// Builds the groups' plans and the merge state of the bound fetch.
// 0, 2 when an allocation fails, 99 on a plan overflow.
// REQUIRES: the fetch state is bound to sql (fetch.rdb, fetch.sql set).
[[nodiscard]] Status UnionPlan(SQL_t& sql);

// The first / next merged combination: 0 with the rows of the tables in
// their row buffers, 10 when every group is used up, another code from the
// data files.  REQUIRES: UnionPlan gave 0.
[[nodiscard]] Status UnionFirst(const RDB& rdb);
[[nodiscard]] Status UnionNext(const RDB& rdb);

}  // namespace velm
