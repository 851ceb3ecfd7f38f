#include "query/record_window.h"

#include <algorithm>
#include <cstring>

namespace velm {
namespace {

constexpr std::size_t kWindowBytes = 64 * 1024;

}  // namespace

Status RecordWindow::Next(const DataFilePair& pair, std::int32_t start, std::span<std::byte> row,
                          std::int32_t* number) {
  std::int32_t n;
  if (Status s = DataNextInUse(pair, start, &n); s != status::kOk) return s;
  if (n < first_ || n - first_ >= count_) {
    if (!block_.ok()) {
      length_ = DataRecordLength(pair);
      block_ = PageBlock(std::max<std::size_t>(kWindowBytes, length_));
    }
    count_ = 0;
    // Without a window (no memory, or a data file shorter than its bitmap)
    // the record is read on its own, as a plain record read would.
    if (!block_.ok() || DataReadRun(pair, n, block_.span(), &count_) != status::kOk) {
      count_ = 0;
      *number = n;
      return DataReadRecord(pair, n, row);
    }
    first_ = n;
  }
  std::memcpy(row.data(), block_.data() + static_cast<std::size_t>(n - first_) * length_, length_);
  *number = n;
  return status::kOk;
}

void RecordWindow::Clear() {
  block_ = PageBlock();
  first_ = 0;
  count_ = 0;
  length_ = 0;
}

}  // namespace velm
