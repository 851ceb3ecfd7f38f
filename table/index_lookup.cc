// Index lookups and the search continued by IndexNextEqual.
#include "table/index_lookup.h"

#include <algorithm>
#include <cstring>

#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "index/keys.h"
#include "storage/data_file.h"

namespace velm {
namespace {

// The search in progress.
struct SearchState {
  int searchIndex = -1;  // -1: none
  int valueLength = 0;
  char searchValue[kKeyBufferBytes] = {};
};

SearchState& Search() {
  static SearchState state;
  return state;
}

Status& LastError() { return IndexLayer().lastError; }

IndexHandle& HandleOf(TableHandle& table, int n) {
  return *table.indexHandles[static_cast<std::size_t>(n)];
}

// Runs one engine step as an entry point; `result` receives its result.
template <class Step>
Status EntryPoint(Step&& step) {
  LastError() = status::kOk;
  Status s = RunIndexStep(std::forward<Step>(step));
  LastError() = s;
  return s;
}

Status Finish(Status s) {
  LastError() = s;
  return s;
}

Status ReadRecord(TableHandle& table, int n, std::span<std::byte> row) {
  return DataReadRecord(table.dataFiles, HandleOf(table, n).entry.recordNumber, row);
}

void Decode(const TableSchema& schema, int n, std::span<std::byte> row) {
  KeyDecode(schema, n, HandleOf(*schema.handle, n).entry.Key(), row);
}

// The width of index n's key: its key columns' widths, at most a key's.
int KeyWidth(const TableSchema& schema, int n) {
  const IndexDef& index = *schema.indexes[n];
  int width = 0;
  for (int k = 0; k < index.keyCount; ++k) width += schema.columns[index.keyColumns[k]]->length;
  return std::min(width, kMaxKeyLength);
}

// Calls `f(column, part)` for every key column of index n with the part of
// the search value that falls on it (empty past the value's end).
template <class F>
bool EachValuePart(const TableSchema& schema, int n, F&& f) {
  const SearchState& search = Search();
  const IndexDef& index = *schema.indexes[n];
  int position = 0;
  for (int k = 0; k < index.keyCount; ++k) {
    const ColumnDef& column = *schema.columns[index.keyColumns[k]];
    std::string_view part;
    if (position < search.valueLength) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<int>(column.length, search.valueLength - position));
      part = std::string_view(search.searchValue + position, length);
    }
    if (!f(column, part)) return false;
    position += column.length;
  }
  return true;
}

// Every key column of `row` begins with its part of the search value.
bool Matches(const TableSchema& schema, int n, std::span<const std::byte> row) {
  return EachValuePart(schema, n, [&](const ColumnDef& column, std::string_view part) {
    return part.empty() || std::memcmp(row.data() + column.offset, part.data(), part.size()) == 0;
  });
}

// The row of the entry at the cursor.  The cursor already stands on it and
// its entry is in the handle, so stepping back and forth to it again is not
// needed.  A record that cannot be read is reported: the row buffer does not
// hold the row then.
Status TakeAtCursor(const TableSchema& schema, int n, std::span<std::byte> row) {
  return ReadRecord(*schema.handle, n, row);
}

}  // namespace

void IndexSearchClear() {
  SearchState& search = Search();
  search.searchIndex = -1;
  search.valueLength = 0;
  search.searchValue[0] = '\0';
}

Status IndexStepNext(TableHandle& table, int n) {
  IndexHandle& index = HandleOf(table, n);
  int r = 0;
  Status s = EntryPoint([&] { r = BtreeNext(index.entry, index.file); });
  if (s != status::kOk) return s;
  return Finish(r == 1 ? status::kOk : status::kNotFound);
}

Status IndexStepPrev(TableHandle& table, int n) {
  IndexHandle& index = HandleOf(table, n);
  int r = 0;
  Status s = EntryPoint([&] { r = BtreePrev(index.entry, index.file); });
  if (s != status::kOk) return s;
  return Finish(r == 1 ? status::kOk : status::kNotFound);
}

// Puts the cursor of the index on the first entry with the key of its
// entry, which must be in the index (a read failure otherwise).
Status IndexFindRunStart(IndexHandle& index) {
  int r = 0;
  Status s = EntryPoint([&] { r = BtreeFindRunStart(index.entry, index.file); });
  if (s != status::kOk) return s;
  return Finish(r == 1 ? status::kOk : status::kIndexRead);
}

Status IndexNextRow(const TableSchema& schema, int n, std::span<std::byte> row) {
  Status s = IndexStepNext(*schema.handle, n);
  if (s == status::kOk) Decode(schema, n, row);
  return s;
}

Status IndexPrevRow(const TableSchema& schema, int n, std::span<std::byte> row) {
  Status s = IndexStepPrev(*schema.handle, n);
  if (s == status::kOk) Decode(schema, n, row);
  return s;
}

Status IndexFindExact(TableHandle& table, int n) {
  IndexHandle& index = HandleOf(table, n);
  int r = 0;
  Status s = EntryPoint([&] { r = BtreeFind(index.entry, index.file); });
  if (s != status::kOk) return s;
  return Finish(r == 1 ? status::kOk : status::kNotFound);
}

Status IndexFetchExact(TableHandle& table, int n, std::span<std::byte> row) {
  Status s = IndexFindExact(table, n);
  if (s != status::kOk) return s;
  return ReadRecord(table, n, row);
}

Status IndexFindPrefix(TableHandle& table, int n, std::string_view key) {
  IndexHandle& index = HandleOf(table, n);
  index.entry.SetKey(key);
  int r = 0;
  Status s = EntryPoint([&] { r = BtreeFindAtLeast(index.entry, index.file); });
  if (s != status::kOk) return s;
  if (r == 1) return Finish(status::kOk);
  if (r == -2) return Finish(status::kLocateGreater);
  return Finish(index.entry.Key().starts_with(key) ? status::kLocateEqual : status::kLocateLess);
}

Status KeyFindExact(const TableSchema& schema, int n, std::span<const std::byte> row) {
  IndexHandle& index = HandleOf(*schema.handle, n);
  KeyBuild(schema, n, row, std::span<char, kKeyBufferBytes>(index.entry.key));
  return IndexFindExact(*schema.handle, n);
}

namespace {

// Puts the cursor of index n on the first entry, in key order, of the key
// the row's key columns make, and copies it into the handle: kNotFound when
// there is none.
Status KeyFindRunStart(const TableSchema& schema, int n, std::span<const std::byte> row) {
  IndexHandle& index = HandleOf(*schema.handle, n);
  KeyBuild(schema, n, row, std::span<char, kKeyBufferBytes>(index.entry.key));
  int r = 0;
  Status s = EntryPoint([&] { r = BtreeFindRunStart(index.entry, index.file); });
  if (s != status::kOk) return s;
  return Finish(r == 1 ? status::kOk : status::kNotFound);
}

}  // namespace

Status KeyFetchExact(const TableSchema& schema, int n, std::span<std::byte> row) {
  IndexHandle& index = HandleOf(*schema.handle, n);
  KeyBuild(schema, n, row, std::span<char, kKeyBufferBytes>(index.entry.key));
  return IndexFetchExact(*schema.handle, n, row);
}

Status KeyFindPrefix(const TableSchema& schema, int n, std::span<const std::byte> row,
                     std::span<std::byte> out) {
  char key[kKeyBufferBytes];
  const int length = KeyBuild(schema, n, row, std::span<char, kKeyBufferBytes>(key));
  Status s =
      IndexFindPrefix(*schema.handle, n, std::string_view(key, static_cast<std::size_t>(length)));
  if (s == status::kOk || s == status::kLocateLess || s == status::kLocateEqual) {
    Decode(schema, n, out);
  }
  return s;
}

Status IndexLocate(const TableSchema& schema, int n, std::string_view value,
                   std::span<std::byte> row) {
  if (n < 0 || n >= schema.indexCount) {
    IndexSearchClear();
    return status::kSyntax;
  }
  SearchState& search = Search();
  search.searchIndex = n;
  const int width = KeyWidth(schema, n);
  const std::size_t zero = value.find('\0');
  if (zero != std::string_view::npos) value = value.substr(0, zero);
  const int length = std::min<int>(static_cast<int>(value.size()), width);
  if (length == 0) {
    IndexSearchClear();
    return status::kSyntax;
  }
  std::memcpy(search.searchValue, value.data(), static_cast<std::size_t>(length));
  search.searchValue[length] = '\0';
  search.valueLength = length;

  // The value laid over the key columns, each zero-filled after its part.
  static_cast<void>(EachValuePart(schema, n, [&](const ColumnDef& column, std::string_view part) {
    std::byte* field = row.data() + column.offset;
    if (!part.empty()) std::memcpy(field, part.data(), part.size());
    std::memset(field + part.size(), 0, static_cast<std::size_t>(column.length) - part.size());
    return true;
  }));

  const bool unique = HandleOf(*schema.handle, n).duplicatesAllowed == 0;
  bool atRunStart = false;  // the cursor stands on its key's first entry
  if (length == width) {
    if (unique) {
      Status s = KeyFetchExact(schema, n, row);
      IndexSearchClear();
      return s == status::kOk ? status::kCompareEqual : s;
    }
    // Straight to the first of the equal keys, in one descent.
    Status s = KeyFindRunStart(schema, n, row);
    if (s != status::kOk) {
      IndexSearchClear();
      return s;
    }
    atRunStart = true;
  } else {
    Status s = KeyFindPrefix(schema, n, row, row);
    if (s == status::kLocateLess) {
      // Nothing begins with the value: the cursor stands on the first
      // greater entry.
      IndexSearchClear();
      Status read = TakeAtCursor(schema, n, row);
      return read == status::kOk ? status::kCompareLess : read;
    }
    if (s != status::kOk && s != status::kLocateEqual) {
      // A failure of the index file is passed on; no greater key is no row.
      IndexSearchClear();
      return s > status::kKeyTooLong ? s : status::kNotFound;
    }
  }

  // Back to the first matching entry in key order.  Whether an entry
  // matches follows from its key alone, so a run of equal keys is passed in
  // one descent to its first entry rather than entry by entry.
  IndexHandle& index = HandleOf(*schema.handle, n);
  Decode(schema, n, row);
  if (atRunStart) {
    // A value that fills the key matches only entries of that very key (a
    // key decodes to one row of key columns), and the cursor stands on the
    // first of them: no entry before it can match.
    Status s = TakeAtCursor(schema, n, row);
    if (s != status::kOk) {
      IndexSearchClear();
      return s;
    }
    return status::kCompareEqual;
  }
  if (!unique && Matches(schema, n, row)) {
    // The entries before the one found with its key match as it does.
    if (Status s = IndexFindRunStart(index); s != status::kOk) {
      IndexSearchClear();
      return s;
    }
  }
  char previousKey[kKeyBufferBytes];
  std::memcpy(previousKey, index.entry.key, static_cast<std::size_t>(index.entry.KeyLength()) + 1);
  for (;;) {
    Status s = IndexPrevRow(schema, n, row);
    if (s == status::kNotFound) break;  // before the first entry
    if (s != status::kOk) {
      IndexSearchClear();
      return s;
    }
    if (!Matches(schema, n, row)) break;
    if (KeyCompare(index.entry.key, previousKey) == 0) {
      s = IndexFindRunStart(index);
      if (s != status::kOk) {
        IndexSearchClear();
        return s;
      }
    }
    std::memcpy(previousKey, index.entry.key,
                static_cast<std::size_t>(index.entry.KeyLength()) + 1);
  }
  Status s = IndexStepNext(*schema.handle, n);
  if (s == status::kOk) s = TakeAtCursor(schema, n, row);
  if (s != status::kOk) {
    IndexSearchClear();
    return s;
  }
  return status::kCompareEqual;
}

Status IndexNextEqual(const TableSchema& schema, std::span<std::byte> row) {
  const int n = Search().searchIndex;
  if (n < 0) return status::kNotFound;
  Status s = IndexNextRow(schema, n, row);
  if (s != status::kOk) {
    IndexSearchClear();
    return s;
  }
  if (!Matches(schema, n, row)) {
    IndexSearchClear();
    return status::kNotFound;
  }
  s = TakeAtCursor(schema, n, row);
  if (s != status::kOk) {
    IndexSearchClear();
    return s;
  }
  return status::kCompareEqual;
}

}  // namespace velm
