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
// lock, before anything reads the table.  Every hold of the exclusive lock
// moves the table's change stamp on (run_locks.h), so that a run that kept
// the table open learns of the change when it takes the lock afresh.
#pragma once

#include <string_view>

#include "common/run_locks.h"
#include "common/status.h"
#include "storage/schema.h"

namespace velm {

// Locks the table in `mode` and rolls back a live journal when the lock was
// taken afresh.  kOk, kTableBusy, kOpenFailed when the roll-back failed (the
// journal stays live), or kNoMemory when the lock file's name cannot be
// made.  *hold (if given) tells of the hold of the lock (its fd -1 and id 0
// when the table goes unlocked: no lock file could be had).
[[nodiscard]] Status LockTable(std::string_view tableName, LockMode mode, LockHold* hold = nullptr);

// True when the last TableOpen failed because another run held the table
// past the wait (lastError is kTableBusy then too).
[[nodiscard]] bool LastOpenWasBusy();
void NoteOpenBusy(bool busy);

// Journals the statement's changes of the open table to its lock file,
// open as `lockFd` (-1: a table without a lock file, nothing to journal).
// REQUIRES: the statement journal is active and the table locked exclusively.
void AttachStatementJournal(int lockFd, const TableSchema& schema);

}  // namespace velm
