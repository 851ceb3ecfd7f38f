// RecordWindow: reads a table's records in record order with few transfers.
// The record numbers in use come from the bitmap (DataNextInUse); the
// records themselves are read ahead, a run of consecutive records at a
// time, into a window of about 64 KiB, and each wanted record is copied out
// of it.  A scan of a large table so costs one read per window instead of
// one per record, and an inner table of a join that fits in one window is
// read once for all its rescans.
//
// The window keeps the records as they were when it was filled.  While a
// window is in use only records already passed may change: UPDATE rewrites
// and DELETE frees the row just delivered, which is fine; nothing else may
// write the table during a fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/page_alloc.h"
#include "common/status.h"
#include "storage/data_file.h"

namespace velm {

class RecordWindow {
 public:
  // Reads the first record in use whose number is >= start into row and
  // gives its number: 0, 10 when none is left, or a storage code.
  // REQUIRES: row.size() >= DataRecordLength(pair); the same pair on every
  // call until Clear().
  [[nodiscard]] Status Next(const DataFilePair& pair, std::int32_t start, std::span<std::byte> row,
                            std::int32_t* number);

  // Forgets the records read ahead and releases the window.
  void Clear();

 private:
  PageBlock block_;
  std::int32_t first_ = 0;  // number of the first record in the window
  std::int32_t count_ = 0;  // records in the window
  std::uint32_t length_ = 0;
};

}  // namespace velm
