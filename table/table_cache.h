// TableCache: the tables of a VELMSQL run kept open from one statement to
// the next, so that a statement on a table used just before finds its schema,
// its data and bitmap descriptors and its index files (with their headers in
// memory) ready.
//
// Contract:
//  - TableOpen takes a cached table when its schema file is the same file
//    (device, inode) and every one of its files -- schema, bitmap, data and
//    each index file -- still has the identity, size, modification and
//    change times recorded when this process last used it; anything else
//    (another program changed, replaced or removed a file) closes the cached
//    table without writing and opens the table afresh, with the outcome and
//    the failure codes of an open that never met the cache.  Two names for
//    the same files are one table.
//  - TableClose of a cached table writes every change through, exactly as a
//    close does (index headers that changed, dirty blocks, the bitmap's
//    changes; the block cache's slots of its files emptied), records the
//    files' new state and keeps the table open.  A table whose writing
//    failed is closed without further writes.
//  - A table already in use by the statement (the same table named twice)
//    is opened a second time outside the cache, as before.
//  - At most kTableCacheSize tables; the least recently used goes.
//  - Statements that create, replace or remove table files call
//    TableCacheCloseAll first; the end of the run calls it too.
//  - The environment variable VELM_TABLE_CACHE=0 turns the cache (and the
//    block mirror of the index layer) off: every open and close then goes to
//    the files as it did without them.
//
// Single-threaded; the state lives in one object, TableCache().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/status.h"
#include "storage/schema.h"

namespace velm {

inline constexpr std::size_t kTableCacheSize = 8;

struct CachedTable {
  TableSchema* schema = nullptr;  // owns its handle
  // The recorded state of the schema, bitmap, data and index files 0..n-1.
  std::vector<FileState> files;
  bool inUse = false;
  std::uint64_t lastUse = 0;
  // The process's write counts to data/bitmap and index files when the
  // table was taken: unchanged at its return, its files' state is too.
  std::uint64_t dataWritesTaken = 0;
  std::uint64_t blockWritesTaken = 0;
};

struct TableCacheState {
  int enabled = -1;  // -1: not decided yet (VELM_TABLE_CACHE is read on first use)
  std::vector<CachedTable> tables;
  std::uint64_t clock = 0;
};

TableCacheState& TableCache();

// Whether tables are kept open between statements.
bool TableCacheEnabled();
// Turns the cache on or off (tests); turning it off closes every cached table.
void TableCacheSetEnabled(bool on);

// Closes every cached table that is not in use, without writing (all of them
// were written through when their statement ended); a table in use is left
// to its TableClose, which then closes it.  The mirror of index blocks is
// emptied.
void TableCacheCloseAll();

// The open table for `tableName` from the cache, or a newly opened one that
// the cache keeps.  nullptr on failure with lastError (index layer) set as
// by an open outside the cache.  REQUIRES: TableCacheEnabled().
[[nodiscard]] TableSchema* TableCacheOpen(std::string_view tableName);

// If `schema` is a cached table: writes it through, returns the close status
// in *closed (lastError is set to it) and true.  False for any other schema.
[[nodiscard]] bool TableCacheReturn(TableSchema* schema, Status* closed);

}  // namespace velm
