// The sort passes of an ORDER BY, done directly, as the reference for the
// fast order: a permutation table, one pass per ORDER BY column from the last to the
// first, each pass comparing the row at position i with every row after it.
// With several columns a row that goes before the one at i is moved there
// and the rows between move up one; with one column the two rows change
// places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "query/order_sort.h"

namespace velm::testing {

using RowBytes = std::vector<std::byte>;

// 1 when a's field is greater than b's, -1 when smaller, 0 when equal.
inline int CompareField(const RowBytes& a, const RowBytes& b, const SortField& f) {
  int c = std::memcmp(a.data() + f.offset, b.data() + f.offset, f.length);
  return (c > 0) - (c < 0);
}

inline std::vector<std::uint32_t> PassOrder(const std::vector<RowBytes>& rows,
                                            const std::vector<SortField>& fields) {
  const std::size_t n = rows.size();
  std::vector<std::uint32_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = static_cast<std::uint32_t>(i);
  if (n < 2) return perm;
  for (std::size_t k = fields.size(); k-- > 0;) {
    const SortField& f = fields[k];
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        int c = CompareField(rows[perm[i]], rows[perm[j]], f);
        if (c != (f.descending ? -1 : 1)) continue;
        if (fields.size() > 1) {
          std::uint32_t moved = perm[j];
          for (std::size_t m = j; m > i; --m) perm[m] = perm[m - 1];
          perm[i] = moved;
        } else {
          std::swap(perm[i], perm[j]);
        }
      }
    }
  }
  return perm;
}

}  // namespace velm::testing
