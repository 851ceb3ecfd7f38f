// The lock of a table between runs (common/run_locks.h), by table name.
//
// A statement that changes a table (INSERT, UPDATE, DELETE, CREATE TABLE,
// CREATE INDEX, DROP INDEX, DROP TABLE) locks it exclusively before it
// touches any of its files; TableOpen takes a shared lock for every other
// use.  The wait for another run is bounded by the run options'
// lockWaitMs; when it runs out the statement fails with kTableBusy and
// has changed nothing.
#pragma once

#include <string_view>

#include "common/run_locks.h"
#include "common/status.h"

namespace velm {

// kOk, kTableBusy, or kNoMemory when the lock file's name cannot be made.
[[nodiscard]] Status LockTable(std::string_view tableName, LockMode mode);

// True when the last TableOpen failed because another run held the table
// past the wait (lastError is kTableBusy then too).
[[nodiscard]] bool LastOpenWasBusy();
void NoteOpenBusy(bool busy);

}  // namespace velm
