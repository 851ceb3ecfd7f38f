// HashJoinTable: every row in use of one table, held in memory and found by
// the key of its join columns (join_key.h), for an equality join whose inner
// table has no index to search.
//
// Build reads the table once, in record order, through a RecordWindow (the
// records as a record-order scan reads them), and files each row under the
// hash of its key.  Rows of one bucket are chained in record order, so the
// rows that Find and Next give for a key come in record order, as a scan of
// the table would meet them; rows whose key differs from the probe are
// skipped by comparing the keys' bytes, not only their hashes.
//
// Memory: the records (record length each), and 12 bytes per row (record
// number, hash, chain link) and 4 per bucket (one bucket per row, rounded up
// to a power of two).  Build refuses (2) a table that would need more than
// the budget it is given, before it allocates anything, and gives every
// block back when any allocation fails; a table that failed to build holds
// nothing.
//
// The rows are a copy: nothing may change the table while they are used.
// REQUIRES: single-threaded use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/page_alloc.h"
#include "common/status.h"
#include "query/page_array.h"
#include "storage/data_file.h"
#include "storage/schema.h"

namespace velm {

class HashJoinTable {
 public:
  // Where a search for one key stands: the next row to look at.
  struct Probe {
    std::uint32_t hash = 0;
    std::int32_t next = -1;
  };

  // Reads every row in use of the pair's table and files it under the key
  // of `keyColumns` (columns of the table, in key order).  0; 2 when a block
  // cannot be had or the rows would take more than budgetBytes; a storage
  // code when the table cannot be read.  On failure the table holds nothing.
  // REQUIRES: the pair is open; keyColumns is not empty and its columns
  // lie within the record and outlive the table.
  [[nodiscard]] Status Build(const DataFilePair& pair, std::span<const ColumnDef* const> keyColumns,
                             std::size_t budgetBytes);

  // Gives every block back; the table holds nothing.
  void Clear();

  // Starts a search for the rows whose key is `key` (one part per key
  // column).  REQUIRES: a successful Build.
  [[nodiscard]] Probe Find(std::span<const std::string_view> key) const;

  // The next row of the search, in record order: its position, or -1 when
  // no row is left.  `key` is the one given to Find.
  [[nodiscard]] std::int32_t Next(Probe* probe, std::span<const std::string_view> key) const;

  // The record image and record number of the row at `position`.
  [[nodiscard]] std::span<const std::byte> Row(std::int32_t position) const;
  [[nodiscard]] std::int32_t RecordNumber(std::int32_t position) const;

  std::int32_t rowCount() const { return rowCount_; }
  // The bytes of memory the table holds.
  std::size_t bytes() const { return bytes_; }

 private:
  Status ReadRows(const DataFilePair& pair);
  void FileRows();
  bool KeyEquals(std::int32_t position, std::span<const std::string_view> key) const;

  PageArray<const ColumnDef*> keyColumns_;
  PageBlock rows_;                   // rowCount_ records back to back, in record order
  PageArray<std::int32_t> numbers_;  // record number of each row
  PageArray<std::uint32_t> hashes_;  // key hash of each row
  PageArray<std::int32_t> chain_;    // next row of the same bucket, or -1
  PageArray<std::int32_t> heads_;    // first row of each bucket, or -1
  std::int32_t rowCount_ = 0;
  std::size_t recordLength_ = 0;
  std::uint32_t bucketMask_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace velm
