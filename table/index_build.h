// Filling a new index file from the rows of an open table, for CREATE INDEX:
// the build file is created empty, takes the key of every record in use and
// is closed.  Keys have the form of index/keys.h.
//
// The build operations report as the entry points of the index layer do: they set
// IndexLayer().lastError to 0, catch IndexFailure and report 100 + kind
// (101 open, 102 read, 103 write or close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/page_object.h"
#include "common/status.h"
#include "index/index_file.h"
#include "index/keys.h"
#include "storage/schema.h"

namespace velm {

// The index file being filled by CREATE INDEX, in its own PageAlloc block.
using IndexBuildFile = PagePtr<IndexFile>;

// Deletes any file at `path`, creates an empty index file there and returns
// its build handle.  nullptr on failure, with lastError 2 (no memory) or
// 100 + kind.  One build runs at a time: a build must be closed with
// IndexBuildClose before the next is opened.
[[nodiscard]] IndexBuildFile IndexBuildOpen(const std::string& path,
                                            std::int32_t duplicatesAllowed);

// Adds (key, recordNumber) to the index being built.  Returns 0; 100 for a
// key of more than kMaxKeyLength bytes; 11 when the index is unique and
// holds the key; 100 + kind on an index-file failure.
// REQUIRES: `file` comes from IndexBuildOpen; `key` holds no zero byte.
[[nodiscard]] Status IndexBuildInsert(IndexFile& file, std::string_view key,
                                      std::int32_t recordNumber);

// Writes and closes the index file and releases the build handle and the
// build entry, whatever the outcome.  Returns 0 or 100 + kind.
[[nodiscard]] Status IndexBuildClose(IndexBuildFile file);

// Adds the key for `index` of every record in use of the open table, in
// record order, to the index being built; `record` and `key` are work
// buffers.  Returns 0 once every record is in, or the first failure: a
// data-file code (2, 3, 5) or an IndexBuildInsert code.
// REQUIRES: schema.handle is open; `file` comes from IndexBuildOpen;
// record.size() >= the data file's record length.
[[nodiscard]] Status IndexBuildFill(const TableSchema& schema, const IndexDef& index,
                                    IndexFile& file, std::span<std::byte> record,
                                    std::span<char, kKeyBufferBytes> key);

}  // namespace velm
