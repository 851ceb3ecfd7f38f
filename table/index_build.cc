// Filling a new index file from the rows of a table.
#include "table/index_build.h"

#include "common/env.h"
#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "table/table_handle.h"

namespace velm {
namespace {

// The entry through which CREATE INDEX inserts its keys; it exists from
// the first IndexBuildOpen to the next IndexBuildClose.
struct IndexBuildState {
  // One entry serves the whole build: each IndexBuildInsert overwrites its key and record number,
  // so no insert allocates. IndexBuildInsert dereferences it without a test, which is why it may
  // run only between a successful IndexBuildOpen and IndexBuildClose.
  PagePtr<IndexEntry> entry;
};

IndexBuildState& IndexBuild() {
  static IndexBuildState state;
  return state;
}

Status& LastError() { return IndexLayer().lastError; }

}  // namespace

IndexBuildFile IndexBuildOpen(const std::string& path, std::int32_t duplicatesAllowed) {
  LastError() = status::kOk;
  // The result is dropped because a path with no file yet is the ordinary case.
  static_cast<void>(CurrentEnv().Remove(path));

  IndexBuildState& build = IndexBuild();
  IndexBuildFile file = PageNew<IndexFile>();
  if (file != nullptr && build.entry == nullptr) build.entry = PageNew<IndexEntry>();
  if (file == nullptr || build.entry == nullptr) {
    LastError() = status::kNoMemory;
    build.entry.reset();
    return nullptr;
  }
  const Status s =
      RunIndexStep([&] { IndexFileCreate(path, *file, duplicatesAllowed, HeaderWrite::kAtFlush); });
  if (s != status::kOk) {
    LastError() = s;
    build.entry.reset();
    return nullptr;
  }
  return file;
}

Status IndexBuildInsert(IndexFile& file, std::string_view key, std::int32_t recordNumber) {
  LastError() = status::kOk;
  // Tested before SetKey, so a key that is too long never reaches the entry's fixed buffer.
  if (key.size() > static_cast<std::size_t>(kMaxKeyLength)) {
    LastError() = status::kKeyTooLong;
    return LastError();
  }
  IndexEntry& entry = *IndexBuild().entry;
  entry.SetKey(key);
  entry.recordNumber = recordNumber;
  int inserted = 0;
  // `inserted` also stays 0 when the step fails, so the status must be tested first; otherwise an
  // index-file failure would be reported as a duplicate key.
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
  // Reached after a failed close too: the handle and the entry are released on every path, and the
  // next IndexBuildOpen allocates a new entry.
  file.reset();
  IndexBuild().entry.reset();
  return LastError();
}

Status IndexBuildFill(const TableSchema& schema, const IndexDef& index, IndexFile& file,
                      std::span<std::byte> record, std::span<char, kKeyBufferBytes> key) {
  const DataFilePair& pair = schema.handle->dataFiles;
  // The lowest record number still to be looked at. With records 2 and 5 in use, the scan from 0
  // finds 2, goes on from 3, finds 5, goes on from 6 and ends with kNotFound.
  std::int32_t next = 0;
  for (;;) {
    std::int32_t found = 0;
    const Status s = DataNextRecord(pair, next, record, &found);
    if (s == status::kNotFound) return status::kOk;  // no record left
    if (s != status::kOk) return s;
    const int length = KeyBuildFor(schema, index, record, key);
    const Status inserted = IndexBuildInsert(
        file, std::string_view(key.data(), static_cast<std::size_t>(length)), found);
    // Keys inserted before the failure stay in the file, and the file stays open: the caller still
    // has to pass it to IndexBuildClose.
    if (inserted != status::kOk) return inserted;
    next = found + 1;
  }
}

}  // namespace velm
