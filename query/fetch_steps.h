// The steps of the row scan below the cursor operations: advancing a plan
// through its nested loops, fetching the next row of one entry's table, and
// testing a field.  Internal to the query engine.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/status.h"
#include "query/query_state.h"
#include "storage/schema.h"

namespace velm {

// Advances the fetch's plan from `position`: the entry there moves on to its
// next qualifying row, and every entry after it starts afresh for the new
// rows before it.  0 when every table's row buffer holds one qualifying
// combination; 10 when position 0 is exhausted; any other code unchanged.
// REQUIRES: the fetch state is bound and planned; 0 <= position < table count.
[[nodiscard]] Status AdvancePlan(FetchState& fetch, int position);

// True when the entry searches its table through its index rather than by
// reading the data file in record order.
[[nodiscard]] bool EntrySearchesIndex(const PlanEntry& entry);

// 0 when `op` holds between column `column` of `row` and `value`, 99 when it
// does not, another code on failure.  "matches" compiles the value (4 when it
// does not compile) and tests the field as text.
// REQUIRES: value.data() is zero-terminated for "matches".
[[nodiscard]] Status FieldTest(FetchState& fetch, const TableSchema& schema, int column,
                               std::span<const std::byte> row, std::string_view value, int op);

}  // namespace velm
