#include "table/table_lock.h"

#include "common/run_options.h"
#include "storage/table_file_name.h"

namespace velm {

namespace {
bool lastOpenBusy = false;
}  // namespace

bool LastOpenWasBusy() { return lastOpenBusy; }
void NoteOpenBusy(bool busy) { lastOpenBusy = busy; }

Status LockTable(std::string_view tableName, LockMode mode) {
  const TableFileName lockFile = JournalFileName(tableName);
  if (!lockFile.ok()) return status::kNoMemory;
  return TheRunLocks().Acquire(lockFile.str(), mode, Options().lockWaitMs);
}

}  // namespace velm
