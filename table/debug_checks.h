// Debug checks of a table after a changing statement: the invariants of the
// file stores and of every index, made executable.  Compiled in where
// VELM_DEBUG_CHECKS is defined (the Debug, sanitizer and fuzz builds); in
// the others the call is empty.
//
// Before a changing statement (DebugCheckBeforeStatement) each index file
// read from disk is checked with the engine-independent structural check
// (index/index_check.h); after the statement's writes went through
// (TableWriteThrough, DebugCheckWrittenTable):
//  - the store: no index block and no data record is still held unwritten
//    for the table's files, and each index file's length as the block
//    mirror knows it is its length on disk;
//  - each index file that was sound before is read back from disk and must
//    still be sound: a statement never damages a sound index.  A file that
//    was damaged already (a damaged file is input, not a fault) is left.
// The structural check reads the whole file, so a file larger than
// kDebugCheckWholeBytes is checked only in every kDebugCheckEvery-th
// statement, to keep long scripts over large tables affordable.  A read the
// check itself cannot make skips the check: its transfers are not the
// statement's.  A failed check prints what failed on standard error and
// aborts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/schema.h"

namespace velm {

inline constexpr std::int64_t kDebugCheckWholeBytes = std::int64_t{64} << 10;
inline constexpr std::uint64_t kDebugCheckEvery = 64;

// REQUIRES: schema.handle is open; before: nothing of the statement is
// written yet; after: its writes went through.
#ifdef VELM_DEBUG_CHECKS
void DebugCheckBeforeStatement(const TableSchema& schema);
void DebugCheckWrittenTable(const TableSchema& schema);
#else
inline void DebugCheckBeforeStatement(const TableSchema&) {}
inline void DebugCheckWrittenTable(const TableSchema&) {}
#endif

}  // namespace velm
