// The order of the rows of an ORDER BY, computed from their sort keys.
//
// Each row's key is one fixed-width byte string: the fields of the ORDER BY
// columns back to back, in ORDER BY order, each as wide as its column, with
// the bytes of a descending field complemented (255 - b).  Comparing two keys
// byte by byte as unsigned numbers then orders the rows by the first ORDER BY
// column, rows equal on it by the second, and so on, each in its direction.
//
// The order that the sort produces is fixed:
//  - with several ORDER BY columns, rows equal on every key keep their fetch
//    order (a stable sort);
//  - with exactly one ORDER BY column, rows come out in key order, and rows
//    with equal keys in the order that a selection sort by exchanges gives
//    them: for i from the first position on, the row at each later position j
//    whose key is smaller than the key of the row now at i changes places
//    with it.  That order is computed here in n log n time (see
//    ExchangeOrder) rather than by the n^2/2 comparisons of the exchanges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velm {

// One ORDER BY column: where its field lies in a row, and its direction.
struct SortField {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool descending = false;
};

// Writes the key of `row` into `out`, which has room for the sum of the
// fields' lengths.
// REQUIRES: every field lies inside `row`.
void ExtractKey(const std::byte* row, std::span<const SortField> fields, std::byte* out);

// Row keys: `count` keys of `width` bytes each, key i at bytes
// i * width .. (i + 1) * width - 1 of `bytes`.
struct KeyTable {
  const std::byte* bytes = nullptr;
  std::size_t width = 0;
  std::size_t count = 0;

  const std::byte* key(std::size_t i) const { return bytes + i * width; }
};

// Writes into `order` the row numbers 0 .. keys.count - 1 in the order of
// their keys, rows with equal keys in row-number order.
// Returns false, with `order` unspecified, when memory for the work arrays
// could not be had.
// REQUIRES: order.size() == keys.count, keys.count < 2^32.
[[nodiscard]] bool StableOrder(const KeyTable& keys, std::span<std::uint32_t> order);

// Writes into `order` the row numbers in the order that the exchanges of a
// one-column ORDER BY leave them.
// Returns false as StableOrder does.
// REQUIRES: order.size() == keys.count, keys.count < 2^32.
[[nodiscard]] bool ExchangeOrder(const KeyTable& keys, std::span<std::uint32_t> order);

}  // namespace velm
