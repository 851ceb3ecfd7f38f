#include "query/order_sort.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace velm {
namespace {

// A row in the sort: the first eight key bytes as a big-endian number, so
// that most comparisons never touch the key table, and the row number.
struct SortEntry {
  std::uint64_t head;
  std::uint32_t row;
};

std::uint64_t KeyHead(const std::byte* key, std::size_t width) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head = head << 8 | (i < width ? std::to_integer<std::uint64_t>(key[i]) : 0);
  }
  return head;
}

// Sorts the entries by head, keeping the order of entries with equal heads:
// a least-significant-byte-first radix sort, one pass per byte of the head
// in which the entries differ.
void RadixSortByHead(std::vector<SortEntry>& entries) {
  const std::size_t n = entries.size();
  if (n < 2) return;
  std::size_t counts[8][256] = {};
  for (const SortEntry& e : entries) {
    for (int b = 0; b < 8; ++b) ++counts[b][(e.head >> (8 * b)) & 0xFF];
  }
  std::vector<SortEntry> other(n);
  for (int b = 0; b < 8; ++b) {
    std::size_t* count = counts[b];
    if (count[(entries[0].head >> (8 * b)) & 0xFF] == n) continue;  // one value: no change
    std::size_t at = 0;
    for (int v = 0; v < 256; ++v) at += std::exchange(count[v], at);
    for (const SortEntry& e : entries) other[count[(e.head >> (8 * b)) & 0xFF]++] = e;
    entries.swap(other);
  }
}

// Sorts the rows by key, equal keys by row number, into `entries`.
void SortEntries(const KeyTable& keys, std::vector<SortEntry>& entries) {
  entries.resize(keys.count);
  for (std::size_t i = 0; i < keys.count; ++i) {
    entries[i] = {KeyHead(keys.key(i), keys.width), static_cast<std::uint32_t>(i)};
  }
  RadixSortByHead(entries);
  if (keys.width <= 8) return;
  // Keys longer than the head: each run of equal heads is sorted by the
  // rest of the key, equal keys by row number.
  const std::size_t tail = keys.width - 8;
  for (auto first = entries.begin(); first != entries.end();) {
    auto end = first + 1;
    while (end != entries.end() && end->head == first->head) ++end;
    if (end - first > 1) {
      std::sort(first, end, [&](const SortEntry& a, const SortEntry& b) {
        int c = std::memcmp(keys.key(a.row) + 8, keys.key(b.row) + 8, tail);
        return c != 0 ? c < 0 : a.row < b.row;
      });
    }
    first = end;
  }
}

bool SameKey(const KeyTable& keys, const SortEntry& a, const SortEntry& b) {
  return a.head == b.head &&
         (keys.width <= 8 ||
          std::memcmp(keys.key(a.row) + 8, keys.key(b.row) + 8, keys.width - 8) == 0);
}

// Fenwick tree of counts over positions 0 .. size - 1.
class Fenwick {
 public:
  // All counts 0.
  void Reset(std::size_t size) { tree_.assign(size + 1, 0); }
  // All counts 1.
  void ResetOnes(std::size_t size) {
    tree_.resize(size + 1);
    for (std::size_t i = 1; i <= size; ++i) tree_[i] = static_cast<std::uint32_t>(i & (~i + 1));
  }
  void Add(std::size_t pos, std::int32_t delta) {
    for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
  }
  // Sum of the counts at positions below `pos`.
  std::uint32_t PrefixSum(std::size_t pos) const {
    std::uint32_t sum = 0;
    for (std::size_t i = pos; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  // The position p whose count is 1 and below which the counts add up to k.
  // REQUIRES: the counts are 0 or 1 and add up to more than k.
  std::size_t FindKth(std::uint32_t k) const {
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] <= k) {
        pos += step;
        k -= tree_[pos];
      }
    }
    return pos;  // 0-based position = 1-based index pos + 1, minus 1
  }

 private:
  std::vector<std::uint32_t> tree_;
};

}  // namespace

void ExtractKey(const std::byte* row, std::span<const SortField> fields, std::byte* out) {
  for (const SortField& f : fields) {
    const std::byte* field = row + f.offset;
    if (f.descending) {
      for (std::size_t i = 0; i < f.length; ++i) out[i] = ~field[i];
    } else {
      std::memcpy(out, field, f.length);
    }
    out += f.length;
  }
}

bool StableOrder(const KeyTable& keys, std::span<std::uint32_t> order) try {
  std::vector<SortEntry> entries;
  SortEntries(keys, entries);
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].row;
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

// The exchanges put at each position i the first row (in the current order)
// of the smallest key among the rows not yet placed.  For the rows of one key
// value v, the only events that change their relative order are the
// exchanges that take a row sorting before v out of a position that a v-row
// then fills: each such exchange moves the v-row that stands first among the
// unplaced v-rows behind the others, and the v-rows that the row sorting
// before v had passed on its way join at the end.  Counted in fetch order,
// the v-rows fall into blocks B0 .. BL by how many rows sorting before v
// precede them (L = the number of rows sorting before v), and the v-rows end
// up in the order of X after: X = B0; for j = 1 .. L, rotate X left by one
// when it is not empty, then append Bj.
//
// X is kept as a circle of rows with a head, read from the head: a rotation
// moves the head forward, an append inserts the row just before the head.
// Only the index of each insertion in the growing array is computed while
// the blocks are walked (a run of empty blocks is one rotation by its length
// modulo the size); the final array is then rebuilt from the insertion
// indexes backwards, each row taking the free slot of its index.
bool ExchangeOrder(const KeyTable& keys, std::span<std::uint32_t> order) try {
  const std::size_t n = keys.count;
  std::vector<SortEntry> entries;
  SortEntries(keys, entries);

  // Rank of each row's key among the distinct keys.
  std::vector<std::uint32_t> rank(n);
  std::uint32_t ranks = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && !SameKey(keys, entries[i - 1], entries[i])) ++ranks;
    rank[entries[i].row] = ranks;
  }
  ++ranks;
  if (ranks == n) {  // no two keys equal: the key order is the whole answer
    for (std::size_t i = 0; i < n; ++i) order[i] = entries[i].row;
    return true;
  }

  // before[r]: the number of rows ahead of row r in fetch order whose key
  // sorts before row r's key.
  std::vector<std::uint32_t> before(n);
  Fenwick fenwick;
  fenwick.Reset(ranks);
  for (std::size_t r = 0; r < n; ++r) {
    before[r] = fenwick.PrefixSum(rank[r]);
    fenwick.Add(rank[r], 1);
  }

  std::vector<std::uint32_t> insertAt(n);
  std::vector<std::uint32_t> slots(n);
  for (std::size_t first = 0; first < n;) {
    std::size_t end = first + 1;
    while (end < n && rank[entries[end].row] == rank[entries[first].row]) ++end;
    const std::size_t size = end - first;
    const std::uint64_t sortingBefore = first;
    if (size == 1) {
      order[first] = entries[first].row;
      first = end;
      continue;
    }

    std::uint64_t head = 0;
    std::uint64_t lastBlock = 0;
    for (std::size_t t = 0; t < size; ++t) {
      const std::uint64_t block = before[entries[first + t].row];
      if (block != lastBlock && t > 0) head = (head + (block - lastBlock)) % t;
      lastBlock = block;
      if (t == 0) {
        insertAt[t] = 0;
        head = 0;
      } else {
        insertAt[t] = static_cast<std::uint32_t>(head);
        ++head;
      }
    }
    head = (head + (sortingBefore - lastBlock)) % size;

    fenwick.ResetOnes(size);
    for (std::size_t t = size; t-- > 0;) {
      std::size_t slot = fenwick.FindKth(insertAt[t]);
      fenwick.Add(slot, -1);
      slots[slot] = entries[first + t].row;
    }
    for (std::size_t i = 0; i < size; ++i) order[first + i] = slots[(head + i) % size];
    first = end;
  }
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace velm
