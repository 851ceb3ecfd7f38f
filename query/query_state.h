// The query engine's process-wide state, kept in one object:
//  - queryError: the engine's last error, read by the ordered SELECT after a
//    failed sorted run (ResultLayoutBuild and the sorted run set it);
//  - indexUseOff: the index-use switch (IndexUseOff / IndexUseOn), not
//    touched by CursorReset;
//  - fetch: the fetch state of the row scan -- the RDB and SQL_t being
//    fetched, the plan, and two work buffers that only grow while the state
//    lives (a column copied as text for a column-against-column comparison,
//    a field copied as text for a "matches" test), and the bytes the hash
//    tables of its equality joins hold (hash_join.h).
// Nothing here is reentrant: one query is fetched at a time.
#pragma once

#include <cstddef>

#include "common/page_alloc.h"
#include "common/status.h"
#include "query/plan.h"
#include "query/rdb.h"
#include "query/sql.h"

namespace velm {

// A work buffer that grows to the largest size asked for and is reused.
class GrowBuffer {
 public:
  // Makes room for n bytes; false when the larger block cannot be had (the
  // old contents are then kept).
  [[nodiscard]] bool Reserve(std::size_t n) {
    if (n <= block_.size()) return true;
    PageBlock bigger(n);
    if (!bigger.ok()) return false;
    block_ = std::move(bigger);
    return true;
  }
  char* chars() const { return block_.chars(); }
  std::size_t size() const { return block_.size(); }
  void Release() { block_ = PageBlock(); }

 private:
  PageBlock block_;
};

struct FetchState {
  const RDB* rdb = nullptr;  // none when no fetch is under way
  SQL_t* sql = nullptr;
  bool orMode = false;
  Plan plan;  // the plan of the single AND group
  // OR mode: one plan per group (each over its run of the SQL_t's
  // conditions), whether each group may still deliver, the group whose
  // combination was delivered last (-1: none), and two tuples of record
  // numbers (one per table) for comparing groups.
  PageArray<Plan> groupPlans;
  PageArray<int> active;
  int currentGroup = -1;
  PageArray<int> tupleA;
  PageArray<int> tupleB;
  GrowBuffer valueBuffer;
  GrowBuffer patternBuffer;
  std::size_t hashJoinBytes = 0;  // held by the hash tables of the plans' entries
};

struct QueryEngineState {
  Status queryError = status::kOk;
  bool indexUseOff = false;
  FetchState fetch;
};

QueryEngineState& QueryEngine();

}  // namespace velm
