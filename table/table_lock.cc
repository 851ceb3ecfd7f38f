#include "table/table_lock.h"

#include <string>

#include "common/disk_journal.h"
#include "common/env.h"
#include "common/run_options.h"
#include "common/statement_journal.h"
#include "storage/table_file_name.h"
#include "table/table_cache.h"
#include "table/table_handle.h"

namespace velm {
namespace {

bool lastOpenBusy = false;

// Rolls the table back from its journal file, open as `journalFd`.
Status RollBack(std::string_view tableName, int journalFd) {
  // A kept image of the table is of the files before the roll-back.
  TableCacheCloseAll();
  TableFileName name(tableName, TableFile::kData);
  if (!name.ok()) return status::kNoMemory;
  const auto openFile = [&name](int tag) {
    if (tag == kJournalTagData) {
      name.Switch(TableFile::kData);
    } else if (tag == kJournalTagBitmap) {
      name.Switch(TableFile::kBitmap);
    } else if (tag >= kJournalTagIndex0 && tag < kJournalTagIndex0 + kMaxIndexes) {
      name.Switch(TableFile::kIndex, tag - kJournalTagIndex0);
    } else {
      return -1;
    }
    return CurrentEnv().Open(name.str(), kOpenReadWrite);
  };
  return RollBackJournal(journalFd, openFile, Options().syncFull) ? status::kOk
                                                                  : status::kOpenFailed;
}

}  // namespace

bool LastOpenWasBusy() { return lastOpenBusy; }
void NoteOpenBusy(bool busy) { lastOpenBusy = busy; }

Status LockTable(std::string_view tableName, LockMode mode, LockHold* hold) {
  LockHold taken;
  if (hold != nullptr) *hold = taken;
  const TableFileName lockFile = JournalFileName(tableName);
  if (!lockFile.ok()) return status::kNoMemory;
  const std::string path = lockFile.str();
  RunLocks& locks = TheRunLocks();
  if (const Status s = locks.Acquire(path, mode, Options().lockWaitMs, true, &taken);
      s != status::kOk) {
    return s;
  }
  if (hold != nullptr) *hold = taken;
  if (!taken.fresh || taken.fd < 0 || !JournalIsLive(taken.fd)) return status::kOk;
  // A run was killed in the middle of a statement on this table.
  if (mode != LockMode::kExclusive) {
    if (const Status s =
            locks.Acquire(path, LockMode::kExclusive, Options().lockWaitMs, true, &taken);
        s != status::kOk) {
      return s;
    }
    // Still the hold that began just now, raised.
    taken.fresh = true;
    if (hold != nullptr) *hold = taken;
  }
  const Status rolledBack = RollBack(tableName, taken.fd);
  // Should the roll-back fail, the next statement tries again.
  if (rolledBack != status::kOk) locks.ReleaseAll();
  return rolledBack;
}

void AttachStatementJournal(int lockFd, const TableSchema& schema) {
  // No lock file could be had (a directory nobody can write in): there is
  // nothing to journal to, nor anyone to be protected from.
  if (lockFd < 0 || schema.handle == nullptr) return;
  DiskJournal& disk = TheStatementJournal().disk();
  if (!disk.attached()) disk.Attach(lockFd, Options().syncFull);
  const TableHandle& handle = *schema.handle;
  disk.NameFile(handle.dataFiles.dataDescriptor, kJournalTagData);
  disk.NameFile(handle.dataFiles.bitmapDescriptor, kJournalTagBitmap);
  for (int i = 0; i < handle.indexCount; ++i) {
    if (handle.indexHandles[i] != nullptr) {
      disk.NameFile(handle.indexHandles[i]->file.descriptor.fd(), kJournalTagIndex0 + i);
    }
  }
}

}  // namespace velm
