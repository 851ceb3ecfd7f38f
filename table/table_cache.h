// TableCache: the tables of a VELMSQL run kept open from one statement to
// the next, so that a statement on a table used just before finds its schema,
// its data and bitmap descriptors and its index files (with their headers in
// memory) ready.
//
// Contract:
//  - TableCacheOpen takes a cached table when nothing but this process
//    changed it since this process last used it, and tells that without
//    looking at any file while the table's lock has been held without a
//    break since then (no other run of ours can change a table meanwhile).
//    When the lock was let go in between (the run waited for input, another
//    run waited for the table), the table is checked when its lock is taken
//    again:
//      (a) the change stamp in its lock file (run_locks.h) must be the one
//          this process last knew: another run of ours that changed the
//          table moved it on, however quickly and however equal the sizes;
//      (b) every file -- schema, bitmap, data and each index -- must, by
//          the name used now, still be the same file (device, inode) with
//          the size, modification and change times recorded when this
//          process last wrote or opened it: that catches programs that take
//          no lock (a copy, a restore, tar -x).
//    Anything else closes the cached table without writing and opens the
//    table afresh, with the outcome and the failure codes of an open that
//    never met the cache.  A table without a lock file (a directory nobody
//    can write in) is checked by (b) before every use.  Two names for the
//    same files are one table.
//  - TableClose of a cached table writes every change through, exactly as a
//    close does (index headers that changed, dirty blocks, the bitmap's
//    changes; the block cache's slots of its files emptied), and keeps the
//    table open.  The new state of the files it wrote is recorded when the
//    table's lock is about to be given up (RunLocks' release listener), not
//    after every statement: statements that follow one another under one
//    hold of the lock pay nothing for it.  A table in use when locks are
//    given up (in the middle of a statement) is dropped when it is given
//    back.  A table whose writing failed is closed without further writes;
//    during a changing statement the statement's changes are undone first
//    (statement_journal.h).
//  - A table already in use by the statement (the same table named twice)
//    is opened a second time outside the cache; its files may change
//    through that opening, so the kept one is dropped when it is given back.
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
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/run_locks.h"
#include "common/status.h"
#include "storage/schema.h"

namespace velm {

inline constexpr std::size_t kTableCacheSize = 8;

// Where a kept table stands.  The moves (checked in debug builds):
//   (opened)      -> kInUse       a statement opens the table afresh
//   kIdle         -> kInUse       a statement takes the kept table
//   kInUse        -> kIdle        the statement gives it back, written through
//   kInUse        -> kInUseStale  the statement opens its files a second time,
//                                 or locks are given up while it is in use
// and a table leaves the cache from any state: dropped or given back failed
// or stale while in use, found changed or least recently used while idle.
enum class KeptState { kIdle, kInUse, kInUseStale };

struct CachedTable {
  TableSchema* schema = nullptr;  // owns its handle
  // The recorded state of the schema, bitmap, data and index files 0..n-1.
  std::vector<FileState> files;
  KeptState state = KeptState::kInUse;
  std::uint64_t lastUse = 0;
  // The names the table was found by.
  std::vector<std::string> names;
  // The hold of the table's lock (LockHold::id) it was last used under, 0
  // for none, and the change stamp it knew then.
  std::uint64_t hold = 0;
  std::uint64_t stamp = 0;
  // This process wrote the files since `files` was recorded.
  bool filesWritten = false;
};

// Moves `table` to `next`; in debug builds a move not listed above stops the
// program.
void MoveKeptTable(CachedTable& table, KeptState next);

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
// by an open outside the cache.  REQUIRES: TableCacheEnabled(); the table
// is locked, and `lock` tells of the hold (LockTable).
[[nodiscard]] TableSchema* TableCacheOpen(std::string_view tableName, const LockHold& lock);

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
