#include "query/hash_join_table.h"

#include <algorithm>
#include <cstring>

#include "query/join_key.h"
#include "query/record_window.h"

namespace velm {
namespace {

// Bytes per row besides the record: record number, hash, chain link.
constexpr std::size_t kRowOverhead =
    sizeof(std::int32_t) + sizeof(std::uint32_t) + sizeof(std::int32_t);
// The most key columns one table is keyed by (a part per condition).
constexpr std::size_t kMaxKeyParts = 100;

// The smallest power of two that is at least n (1 for n == 0).
std::uint32_t BucketCount(std::int32_t n) {
  std::uint32_t buckets = 1;
  while (buckets < static_cast<std::uint32_t>(n)) buckets <<= 1;
  return buckets;
}

// The records in use, counted through the bitmap.
Status CountInUse(const DataFilePair& pair, std::int32_t* count) {
  *count = 0;
  std::int32_t number = -1;
  for (;;) {
    Status s = DataNextInUse(pair, number + 1, &number);
    if (s == status::kNotFound) return status::kOk;
    if (s != status::kOk) return s;
    ++*count;
  }
}

}  // namespace

void HashJoinTable::Clear() {
  keyColumns_.Release();
  rows_ = PageBlock();
  numbers_.Release();
  hashes_.Release();
  chain_.Release();
  heads_.Release();
  rowCount_ = 0;
  recordLength_ = 0;
  bucketMask_ = 0;
  bytes_ = 0;
}

Status HashJoinTable::Build(const DataFilePair& pair, std::span<const ColumnDef* const> keyColumns,
                            std::size_t budgetBytes) {
  Clear();
  if (keyColumns.empty() || keyColumns.size() > kMaxKeyParts) return status::kFailed;
  const std::size_t recordLength = DataRecordLength(pair);
  if (recordLength == 0) return status::kNotOpen;
  std::int32_t count = 0;
  if (Status s = CountInUse(pair, &count); s != status::kOk) return s;
  const std::uint32_t buckets = BucketCount(count);
  const std::size_t rows = static_cast<std::size_t>(count);
  const std::size_t need = rows * (recordLength + kRowOverhead) +
                           std::size_t{buckets} * sizeof(std::int32_t) +
                           keyColumns.size() * sizeof(const ColumnDef*);
  if (need > budgetBytes) return status::kNoMemory;
  // An empty table needs no rows, but its buckets still answer every probe.
  if (!keyColumns_.Allocate(keyColumns.size()) || !heads_.Allocate(buckets) ||
      (rows > 0 && (!numbers_.Allocate(rows) || !hashes_.Allocate(rows) || !chain_.Allocate(rows) ||
                    !(rows_ = PageBlock(rows * recordLength)).ok()))) {
    Clear();
    return status::kNoMemory;
  }
  std::copy(keyColumns.begin(), keyColumns.end(), keyColumns_.begin());
  rowCount_ = count;
  recordLength_ = recordLength;
  bucketMask_ = buckets - 1;
  bytes_ = need;
  if (Status s = ReadRows(pair); s != status::kOk) {
    Clear();
    return s;
  }
  FileRows();
  return status::kOk;
}

// Reads the records in use into rows_, in record order.
Status HashJoinTable::ReadRows(const DataFilePair& pair) {
  RecordWindow window;
  std::int32_t number = -1;
  for (std::int32_t i = 0; i < rowCount_; ++i) {
    std::span<std::byte> slot =
        rows_.span().subspan(static_cast<std::size_t>(i) * recordLength_, recordLength_);
    if (Status s = window.Next(pair, number + 1, slot, &number); s != status::kOk) {
      // The bitmap counted more records than it now shows: the table
      // changed under the read, which the caller may not allow.
      return s == status::kNotFound ? status::kFailed : s;
    }
    numbers_[static_cast<std::size_t>(i)] = number;
  }
  return status::kOk;
}

// Hashes every row and chains each bucket's rows in record order: the rows
// are put at the head of their bucket's chain from the last to the first.
void HashJoinTable::FileRows() {
  const std::size_t parts = keyColumns_.size();
  std::string_view key[kMaxKeyParts];
  for (std::int32_t& head : heads_) head = -1;
  for (std::int32_t i = rowCount_ - 1; i >= 0; --i) {
    std::span<const std::byte> row = Row(i);
    for (std::size_t k = 0; k < parts; ++k) key[k] = InnerKeyPart(*keyColumns_[k], row);
    const std::uint32_t hash = KeyHash({key, parts});
    const std::size_t at = static_cast<std::size_t>(i);
    hashes_[at] = hash;
    std::int32_t& head = heads_[hash & bucketMask_];
    chain_[at] = head;
    head = i;
  }
}

HashJoinTable::Probe HashJoinTable::Find(std::span<const std::string_view> key) const {
  Probe probe;
  probe.hash = KeyHash(key);
  probe.next = heads_.empty() ? -1 : heads_[probe.hash & bucketMask_];
  return probe;
}

std::int32_t HashJoinTable::Next(Probe* probe, std::span<const std::string_view> key) const {
  while (probe->next >= 0) {
    const std::int32_t position = probe->next;
    const std::size_t at = static_cast<std::size_t>(position);
    probe->next = chain_[at];
    if (hashes_[at] == probe->hash && KeyEquals(position, key)) return position;
  }
  return -1;
}

bool HashJoinTable::KeyEquals(std::int32_t position, std::span<const std::string_view> key) const {
  std::span<const std::byte> row = Row(position);
  for (std::size_t k = 0; k < keyColumns_.size(); ++k) {
    if (InnerKeyPart(*keyColumns_[k], row) != key[k]) return false;
  }
  return true;
}

std::span<const std::byte> HashJoinTable::Row(std::int32_t position) const {
  return rows_.span().subspan(static_cast<std::size_t>(position) * recordLength_, recordLength_);
}

std::int32_t HashJoinTable::RecordNumber(std::int32_t position) const {
  return numbers_[static_cast<std::size_t>(position)];
}

}  // namespace velm
