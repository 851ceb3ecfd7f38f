#include "query/sorted_query.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/page_alloc.h"
#include "query/cursor.h"
#include "query/order_sort.h"
#include "query/query_state.h"
#include "query/rdb.h"
#include "query/sql.h"
#include "query/work_store.h"

namespace velm {
namespace {

// Rows are read from the store and written to the response file in pieces
// of about this many bytes.
constexpr std::size_t kPieceBytes = 256 * 1024;

// A spill file up to this size is read into memory once before the sort, so
// that the rows are then taken in sorted order without a file read each.
constexpr std::size_t kSpillCacheBytes = 64 * 1024 * 1024;

// Gathers rows for the response file and writes them in pieces.  Without
// its buffer (no memory) each row is written on its own.
class ResponseWriter {
 public:
  ResponseWriter(const File& file, std::size_t rowLength)
      : file_(file), buffer_(std::max(kPieceBytes, rowLength)) {}

  // A span of rowLength bytes to fill with the next row, or an empty span
  // when the caller must write the row itself through WriteAll.
  std::span<std::byte> Next(std::size_t rowLength) {
    if (!buffer_.ok()) return {};
    if (used_ + rowLength > buffer_.size()) return {};
    std::span<std::byte> slot(buffer_.data() + used_, rowLength);
    used_ += rowLength;
    return slot;
  }
  bool Full(std::size_t rowLength) const {
    return buffer_.ok() && used_ + rowLength > buffer_.size();
  }
  [[nodiscard]] Status Flush() {
    if (used_ == 0) return status::kOk;
    std::size_t n = std::exchange(used_, 0);
    return WriteAll({buffer_.data(), n});
  }
  [[nodiscard]] Status WriteAll(std::span<const std::byte> bytes) {
    return file_.Write(bytes) == static_cast<std::int64_t>(bytes.size()) ? status::kOk
                                                                         : status::Exception(2);
  }

 private:
  const File& file_;
  PageBlock buffer_;
  std::size_t used_ = 0;
};

// Writes the store's record n as the next row of the response.
Status EmitRow(WorkStore& store, std::int64_t n, ResponseWriter& out, std::span<std::byte> row) {
  const std::size_t length = store.recordLength();
  if (out.Full(length)) {
    if (Status s = out.Flush(); s != status::kOk) return s;
  }
  std::span<std::byte> slot = out.Next(length);
  if (!slot.empty()) return store.Read(n, slot);
  if (Status s = store.Read(n, row); s != status::kOk) return s;
  return out.WriteAll(row.first(length));
}

// The ORDER BY columns as fields of a delivered row.
std::vector<SortField> SortFields(const SQL_t& sql, const ResultLayout& layout) {
  std::vector<std::size_t> offsets(layout.columnCount + 1, 0);
  for (int c = 0; c < layout.columnCount; ++c) {
    offsets[c + 1] = offsets[c] + static_cast<std::size_t>(layout.columns[c].length);
  }
  std::vector<SortField> fields;
  for (int k = 0; k < sql.orderCount; ++k) {
    int column = sql.orderKeys[k];
    fields.push_back({offsets[column], static_cast<std::size_t>(layout.columns[column].length),
                      sql.descending[k] == 1});
  }
  return fields;
}

// Extracts every row's key from the store, reading it in runs of rows.
// False when the memory for a run cannot be had.
bool ExtractKeys(WorkStore& store, std::span<const SortField> fields, std::size_t width,
                 std::byte* keys, Status* code) {
  const std::size_t length = store.recordLength();
  const std::int64_t runRows =
      static_cast<std::int64_t>(std::max<std::size_t>(1, kPieceBytes / length));
  PageBlock run(static_cast<std::size_t>(runRows) * length);
  if (!run.ok()) return false;
  for (std::int64_t first = 0; first < store.recordCount(); first += runRows) {
    std::int64_t count = std::min(runRows, store.recordCount() - first);
    *code = store.ReadRun(first, count, run.span());
    if (*code != status::kOk) return true;
    for (std::int64_t i = 0; i < count; ++i) {
      ExtractKey(run.data() + i * length, fields, keys + (first + i) * width);
    }
  }
  return true;
}

// Orders the rows in the store itself, when no permutation table can be
// had: one pass per ORDER BY column from the last to the first, comparing
// the row at each position i with every row after it.  A row that goes
// before the one at i changes places with it when there is one column; with
// several it is moved to i by exchanges with its neighbours, the rows
// between moving up one, so that every pass keeps the order of the rows
// equal on its column and the result is the order of the normal path.
Status SortInStore(WorkStore& store, std::span<const SortField> fields) {
  const std::int64_t n = store.recordCount();
  for (std::size_t k = fields.size(); k-- > 0;) {
    const SortField& f = fields[k];
    const int before = f.descending ? -1 : 1;
    for (std::int64_t i = 0; i + 1 < n; ++i) {
      for (std::int64_t j = i + 1; j < n; ++j) {
        int c = store.Compare(i, j, f.offset, f.length);
        if (c == status::kFailed) return c;
        if (c != before) continue;
        if (fields.size() == 1) {
          if (Status s = store.Swap(i, j); s != status::kOk) return s;
          continue;
        }
        for (std::int64_t m = j; m > i; --m) {
          if (Status s = store.Swap(m - 1, m); s != status::kOk) return s;
        }
      }
    }
  }
  return status::kOk;
}

// Sorts the store's rows and writes them to the response file in order.
Status SortAndEmit(WorkStore& store, std::span<const SortField> fields, ResponseWriter& out,
                   std::span<std::byte> row) {
  const std::int64_t n = store.recordCount();
  std::size_t width = 0;
  for (const SortField& f : fields) width += f.length;

  PageBlock order(static_cast<std::size_t>(n) * sizeof(std::uint32_t));
  PageBlock keys(order.ok() ? static_cast<std::size_t>(n) * width : 0);
  bool sorted = false;
  if (order.ok() && keys.ok()) {
    Status code = status::kOk;
    if (ExtractKeys(store, fields, width, keys.data(), &code)) {
      if (code != status::kOk) return code;
      KeyTable table{keys.data(), width, static_cast<std::size_t>(n)};
      std::span<std::uint32_t> perm(reinterpret_cast<std::uint32_t*>(order.data()),
                                    static_cast<std::size_t>(n));
      sorted = fields.size() == 1 ? ExchangeOrder(table, perm) : StableOrder(table, perm);
      if (sorted) {
        keys = PageBlock();
        for (std::uint32_t r : perm) {
          if (Status s = EmitRow(store, r, out, row); s != status::kOk) return s;
        }
        return out.Flush();
      }
    }
  }
  order = PageBlock();
  keys = PageBlock();
  if (Status s = SortInStore(store, fields); s != status::kOk) return s;
  for (std::int64_t r = 0; r < n; ++r) {
    if (Status s = EmitRow(store, r, out, row); s != status::kOk) return s;
  }
  return out.Flush();
}

Status Run(std::string_view text, const File& responseFile, ResultLayoutPtr& layout) {
  RdbPtr rdb = RdbOpen(text);
  if (!rdb) return status::Exception(1);
  SqlPtr sql = SqlCompile(*rdb, text);
  if (!sql) return status::kSyntax;
  layout = ResultLayoutBuild(*rdb);
  if (!layout) return status::kNoMemory;
  const std::size_t rowLength = static_cast<std::size_t>(layout->rowLength);
  PageBlock row(rowLength);
  if (!row.ok()) return status::kNoMemory;

  WorkStore store;
  if (Status s = store.Open(rowLength); s != status::kOk) return s;
  Status fetch = CursorFirst(*sql, row.span());
  while (fetch == status::kOk) {
    if (Status s = store.Write(store.recordCount(), row.span()); s != status::kOk) return s;
    fetch = CursorNext(row.span());
  }
  if (fetch != status::kNotFound) return fetch;
  layout->rowCount = static_cast<std::int32_t>(store.recordCount());
  if (Status s = store.CacheSpill(kSpillCacheBytes); s != status::kOk) return s;

  ResponseWriter out(responseFile, rowLength);
  if (sql->orderCount > 0 && store.recordCount() > 1) {
    std::vector<SortField> fields = SortFields(*sql, *layout);
    return SortAndEmit(store, fields, out, row.span());
  }
  for (std::int64_t r = 0; r < store.recordCount(); ++r) {
    if (Status s = EmitRow(store, r, out, row.span()); s != status::kOk) return s;
  }
  return out.Flush();
}

}  // namespace

ResultLayoutPtr SortedQueryRun(std::string_view text, const File& responseFile) {
  ResultLayoutPtr layout;
  Status code = Run(text, responseFile, layout);
  if (code != status::kOk) {
    QueryEngine().queryError = code;
    return nullptr;
  }
  return layout;
}

}  // namespace velm
