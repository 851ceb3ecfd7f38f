// Keys of rows and the maintenance of all indexes of a table.
#include "index/keys.h"

#include <algorithm>
#include <cstring>

#include "common/env.h"
#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "index/table_handle.h"

namespace velm {
namespace {

inline constexpr char kKeyFill = 1;

// The entry through which CREATE INDEX inserts its keys; it exists from
// the first IndexBuildOpen to the next IndexBuildClose.
struct IndexBuildState {
  PagePtr<IndexEntry> entry;
};

IndexBuildState& IndexBuild() {
  static IndexBuildState state;
  return state;
}

Status& LastError() { return IndexLayer().lastError; }

IndexHandle& HandleOf(const TableSchema& schema, int n) {
  return *schema.handle->indexHandles[static_cast<std::size_t>(n)];
}

}  // namespace

int KeyBuildFor(const TableSchema& schema, const IndexDef& index, std::span<const std::byte> row,
                std::span<char, kKeyBufferBytes> key) {
  int position = 0;
  int end = 0;
  for (int k = 0; k < index.keyCount && position < kMaxKeyLength; ++k) {
    const ColumnDef& column = *schema.columns[index.keyColumns[k]];
    const int width = std::min<int>(column.length, kMaxKeyLength - position);
    // Bytes beyond the end of the row (a schema that disagrees with the
    // data file) read as an empty value.
    const int inRow = std::clamp<int>(static_cast<int>(row.size()) - column.offset, 0, width);
    const auto* value = reinterpret_cast<const char*>(row.data() + column.offset);
    const int valueLength =
        inRow == 0 ? 0 : static_cast<int>(strnlen(value, static_cast<std::size_t>(inRow)));
    std::memcpy(key.data() + position, value, static_cast<std::size_t>(valueLength));
    std::memset(key.data() + position + valueLength, kKeyFill,
                static_cast<std::size_t>(width - valueLength));
    if (valueLength > 0) end = position + valueLength;
    position += width;
  }
  key[static_cast<std::size_t>(end)] = '\0';
  return end;
}

int KeyBuild(const TableSchema& schema, int n, std::span<const std::byte> row,
             std::span<char, kKeyBufferBytes> key) {
  return KeyBuildFor(schema, *schema.indexes[n], row, key);
}

void KeyDecode(const TableSchema& schema, int n, std::string_view key, std::span<std::byte> row) {
  const IndexDef& index = *schema.indexes[n];
  std::size_t position = 0;
  for (int k = 0; k < index.keyCount; ++k) {
    const ColumnDef& column = *schema.columns[index.keyColumns[k]];
    for (int i = 0; i < column.length; ++i, ++position) {
      const std::size_t at = static_cast<std::size_t>(column.offset + i);
      if (at >= row.size()) continue;
      const char c = position < key.size() ? key[position] : '\0';
      row[at] = c == kKeyFill ? std::byte{0} : static_cast<std::byte>(c);
    }
  }
}

Status IndexAddKeys(const TableSchema& schema, std::span<const std::byte> record,
                    std::int32_t recordNumber) {
  const int count = schema.indexCount;
  if (count == 0) return status::kOk;
  for (int n = 0; n < count; ++n) {
    KeyBuild(schema, n, record, std::span<char, kKeyBufferBytes>(HandleOf(schema, n).entry.key));
  }

  LastError() = status::kOk;
  int received = 0;  // indexes 0 .. received - 1 hold the new key
  for (; received < count; ++received) {
    IndexHandle& index = HandleOf(schema, received);
    index.entry.recordNumber = recordNumber;
    int inserted = 0;
    const Status s = RunIndexStep([&] { inserted = BtreeInsert(index.entry, index.file); });
    if (s != status::kOk) {
      LastError() = s;
      break;
    }
    if (inserted == 0) {
      LastError() = status::kDuplicateKey;
      break;
    }
  }
  if (LastError() == status::kOk) return status::kOk;

  for (int n = 0; n < received; ++n) {
    IndexHandle& index = HandleOf(schema, n);
    const Status s = RunIndexStep([&] { static_cast<void>(BtreeDelete(index.entry, index.file)); });
    if (s != status::kOk) break;  // the first failure's code is the one reported
  }
  return LastError();
}

Status IndexRemoveKeys(const TableSchema& schema, std::span<const std::byte> record,
                       std::int32_t recordNumber) {
  const int count = schema.indexCount;
  for (int n = 0; n < count; ++n) {
    KeyBuild(schema, n, record, std::span<char, kKeyBufferBytes>(HandleOf(schema, n).entry.key));
  }
  for (int n = 0; n < count; ++n) {
    IndexHandle& index = HandleOf(schema, n);
    index.entry.recordNumber = recordNumber;
    LastError() = status::kOk;
    const Status s = RunIndexStep([&] { static_cast<void>(BtreeDelete(index.entry, index.file)); });
    if (s != status::kOk) {
      LastError() = s;
      return s;
    }
  }
  return status::kOk;
}

IndexBuildFile IndexBuildOpen(const std::string& path, std::int32_t duplicatesAllowed) {
  LastError() = status::kOk;
  static_cast<void>(CurrentEnv().Remove(path));

  IndexBuildState& build = IndexBuild();
  IndexBuildFile file = PageNew<IndexFile>();
  if (file != nullptr && build.entry == nullptr) build.entry = PageNew<IndexEntry>();
  if (file == nullptr || build.entry == nullptr) {
    LastError() = status::kNoMemory;
    build.entry.reset();
    return nullptr;
  }
  const Status s = RunIndexStep([&] { IndexFileCreate(path, *file, duplicatesAllowed); });
  if (s != status::kOk) {
    LastError() = s;
    build.entry.reset();
    return nullptr;
  }
  return file;
}

Status IndexBuildInsert(IndexFile& file, std::string_view key, std::int32_t recordNumber) {
  LastError() = status::kOk;
  if (key.size() > static_cast<std::size_t>(kMaxKeyLength)) {
    LastError() = status::kKeyTooLong;
    return LastError();
  }
  IndexEntry& entry = *IndexBuild().entry;
  entry.SetKey(key);
  entry.recordNumber = recordNumber;
  int inserted = 0;
  const Status s = RunIndexStep([&] { inserted = BtreeInsert(entry, file); });
  if (s != status::kOk) {
    LastError() = s;
  } else if (inserted == 0) {
    LastError() = status::kDuplicateKey;
  }
  return LastError();
}

Status IndexBuildClose(IndexBuildFile file) {
  LastError() = status::kOk;
  if (file != nullptr) {
    const Status s = RunIndexStep([&] { IndexFileClose(*file); });
    if (s != status::kOk) LastError() = s;
  }
  file.reset();
  IndexBuild().entry.reset();
  return LastError();
}

}  // namespace velm
