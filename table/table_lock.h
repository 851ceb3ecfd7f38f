// The lock of a table between runs (common/run_locks.h), by table name, and
// the table's statement journal on disk (common/disk_journal.h).
//
// A statement that changes a table (INSERT, UPDATE, DELETE, CREATE TABLE,
// CREATE INDEX, DROP INDEX, DROP TABLE) locks it exclusively before it
// touches any of its files; TableOpen takes a shared lock for every other
// use.  The wait for another run is bounded by the run options'
// lockWaitMs; when it runs out the statement fails with kTableBusy and
// has changed nothing.
//
// Whenever the lock is taken afresh, a live journal (a run was killed in
// the middle of a statement) is rolled back first, under the exclusive
// lock, before anything reads the table.
#pragma once

#include <string_view>

#include "common/run_locks.h"
#include "common/status.h"
#include "storage/schema.h"

namespace velm {

// Locks the table in `mode` and rolls back a live journal when the lock was
// taken afresh.  kOk, kTableBusy, kOpenFailed when the roll-back failed (the
// journal stays live), or kNoMemory when the lock file's name cannot be
// made.
[[nodiscard]] Status LockTable(std::string_view tableName, LockMode mode);

// True when the last TableOpen failed because another run held the table
// past the wait (lastError is kTableBusy then too).
[[nodiscard]] bool LastOpenWasBusy();
void NoteOpenBusy(bool busy);

// Journals the statement's changes of the open table to its journal file.
// kNoMemory when the journal file's name cannot be made (the statement must
// not change the table then).
// REQUIRES: the statement journal is active and the table locked exclusively.
[[nodiscard]] Status AttachStatementJournal(std::string_view tableName, const TableSchema& schema);

}  // namespace velm
