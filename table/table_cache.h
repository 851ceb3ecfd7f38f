// TableCache: the tables of a VELMSQL run kept open from one statement to
// the next, so that a statement on a table used just before finds its schema,
// its data and bitmap descriptors and its index files (with their headers in
// memory) ready.
//
// Contract:
//  - TableOpen takes a cached table when nothing but this process touched
//    it since this process last used it.  A kept table is watched through
//    change notices (table_watch.h) where they can be trusted: then a
//    statement that names it by a name it is watched under takes it without
//    looking at any file, unless a notice came for one of its files or for
//    an entry of a directory on the way to them.  Under another name (a
//    symbolic link on the way) the name must give the same files (device,
//    inode).  A table the notices cannot be trusted for is looked at: every
//    one of its files -- schema, bitmap, data and each index file -- must
//    still have the identity, size, modification and change times recorded
//    when this process last used it.  Anything else (another program
//    changed, replaced or removed a file) closes the cached table without
//    writing and opens the table afresh, with the outcome and the failure
//    codes of an open that never met the cache.  Two names for the same
//    files are one table.
//  - The notices a statement's own writes cause are taken as its own only
//    for a file it wrote through the kept table, and only until the table
//    is returned; any other notice makes a table stale.  Files the table
//    holds leases on cause no notices for its own writes; an open of one of
//    them elsewhere breaks the leases and makes every watched table stale.
//  - TableClose of a cached table writes every change through, exactly as a
//    close does (index headers that changed, dirty blocks, the bitmap's
//    changes; the block cache's slots of its files emptied), takes the
//    notices of its own writes or, for a table looked at, records the files'
//    new state, and keeps the table open.  A table whose writing
//    failed is closed without further writes; during a changing statement
//    the statement's changes are undone first (statement_journal.h).
//  - A table already in use by the statement (the same table named twice)
//    is opened a second time outside the cache, as before.
//  - At most kTableCacheSize tables; the least recently used goes.
//  - Statements that create, replace or remove table files call
//    TableCacheCloseAll first; the end of the run calls it too.
//  - The environment variable VELM_TABLE_CACHE=0 turns the cache (and the
//    block mirror of the index layer) off: every open and close then goes to
//    the files as it did without them.  VELM_TABLE_WATCH=0 keeps the cache
//    but looks at every kept table's files instead of watching them.
//
// Single-threaded; the state lives in one object, TableCache().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
  std::uint64_t id = 0;  // names the table to its watches
  // Watched through change notices (else looked at); a notice came for it.
  bool watched = false;
  bool stale = false;
  // Every file it writes was leased when it was watched: its own writes
  // cause no notices (a lease given up since makes it stale).
  bool leased = false;
  // The names the table was opened by that are watched exactly, and those
  // that cannot be (looked up before every use).
  std::vector<std::string> names;
  std::vector<std::string> namesLookedUp;
  // The process's write counts to data/bitmap and index files when the
  // table was taken: unchanged at its return, its files' state is too.
  std::uint64_t dataWritesTaken = 0;
  std::uint64_t blockWritesTaken = 0;
  // The count of writes to table files when the table was taken: a file
  // written since is one this statement wrote.
  std::uint64_t writesTaken = 0;
};

struct TableCacheState {
  int enabled = -1;  // -1: not decided yet (VELM_TABLE_CACHE is read on first use)
  std::vector<CachedTable> tables;
  std::uint64_t clock = 0;
  std::uint64_t lastId = 0;
};

TableCacheState& TableCache();

// Whether tables are kept open between statements.
bool TableCacheEnabled();
// Turns the cache on or off (tests); turning it off closes every cached table.
void TableCacheSetEnabled(bool on);

// Turns the change notices on or off (tests); every cached table is closed.
void TableCacheSetWatch(bool on);

// Closes every cached table that is not in use, without writing (all of them
// were written through when their statement ended); a table in use is left
// to its TableClose, which then closes it.  The mirror of index blocks is
// emptied.
void TableCacheCloseAll();

// The open table for `tableName` from the cache, or a newly opened one that
// the cache keeps.  nullptr on failure with lastError (index layer) set as
// by an open outside the cache.  REQUIRES: TableCacheEnabled().
[[nodiscard]] TableSchema* TableCacheOpen(std::string_view tableName);

// Writes every change of the open table through without closing anything:
// each index file gets its attempt even after a failure, the last failure's
// code is kept (and set as lastError), and a bitmap that could not be
// written back fails as a short write of the data layer does.
[[nodiscard]] Status TableWriteThrough(TableSchema& schema);

// If `schema` is a cached table: closes its files without writing, drops
// it from the cache and releases it, and returns true.  False for any other
// schema.
[[nodiscard]] bool TableCacheDrop(TableSchema* schema);

// If `schema` is a cached table: writes it through, returns the close status
// in *closed (lastError is set to it) and true.  False for any other schema.
[[nodiscard]] bool TableCacheReturn(TableSchema* schema, Status* closed);

}  // namespace velm
