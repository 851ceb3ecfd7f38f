#include "table/table_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/run_options.h"
#include "common/statement_journal.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "storage/descriptor_io.h"
#include "storage/file_mirror.h"
#include "storage/table_file_name.h"
#include "table/debug_checks.h"
#include "table/table.h"
#include "table/table_handle.h"

namespace velm {
namespace {

// Positions in CachedTable::files.
constexpr std::size_t kSchemaFile = 0;
constexpr std::size_t kBitmapFile = 1;
constexpr std::size_t kDataFile = 2;
constexpr std::size_t kFirstIndexFile = 3;

// Closes the table's files without writing anything and releases it.
void Release(TableSchema* schema) {
  if (schema->handle != nullptr) {
    DataRelease(&schema->handle->dataFiles);
    // Each IndexFile empties its slots and mirror blocks as it goes and
    // closes its descriptor.
    TableHandleFree(schema->handle);
    schema->handle = nullptr;
  }
  SchemaFree(schema);
}

// Names file `position` of a table (schema, bitmap, data, index 0..).
void SwitchToFile(TableFileName& name, std::size_t position) {
  switch (position) {
    case kSchemaFile:
      name.Switch(TableFile::kSchema);
      break;
    case kBitmapFile:
      name.Switch(TableFile::kBitmap);
      break;
    case kDataFile:
      name.Switch(TableFile::kData);
      break;
    default:
      name.Switch(TableFile::kIndex, static_cast<int>(position - kFirstIndexFile));
      break;
  }
}

// True when the statement wrote none of the table's files.  Every write of
// a changing statement asks the statement journal first, so the journal
// knows each file written; outside one nothing writes table files.
bool NothingWritten(const CachedTable& entry) {
  const StatementJournal& journal = TheStatementJournal();
  const TableHandle& handle = *entry.schema->handle;
  if (journal.Wrote(handle.dataFiles.dataDescriptor) ||
      journal.Wrote(handle.dataFiles.bitmapDescriptor)) {
    return false;
  }
  for (int i = 0; i < handle.indexCount; ++i) {
    const auto& index = handle.indexHandles[i];
    if (index != nullptr && journal.Wrote(index->file.descriptor.fd())) return false;
  }
  return true;
}

void Evict(TableCacheState& cache, std::vector<CachedTable>::iterator entry) {
  Release(entry->schema);
  cache.tables.erase(entry);
}

// True when every file the name gives still is the recorded one, unchanged.
bool Unchanged(TableFileName& name, const CachedTable& entry) {
  Env& env = CurrentEnv();
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    SwitchToFile(name, i);
    FileState now;
    if (!env.StatPath(name.str(), &now) || !(now == entry.files[i])) return false;
  }
  return true;
}

// True when the table's lock has been held without a break since the kept
// table was last used: nobody of ours changed it meanwhile.
bool HeldSinceLastUse(const CachedTable& entry, const LockHold& lock) {
  return lock.id != 0 && lock.id == entry.hold;
}

// True when no other run of ours changed the table since the kept table was
// last used: one that did moved the change stamp on.  (Without a lock file
// nobody of ours writes the table.)
bool StampUnchanged(const CachedTable& entry, const LockHold& lock) {
  return lock.id == 0 || HeldSinceLastUse(entry, lock) ||
         (lock.stampKnown && lock.stampFound == entry.stamp);
}

// Records the state of the open bitmap, data and index files.
bool RecordOpenFiles(const TableSchema& schema, CachedTable* entry) {
  Env& env = CurrentEnv();
  const TableHandle& handle = *schema.handle;
  entry->files.resize(kFirstIndexFile + static_cast<std::size_t>(handle.indexCount));
  bool ok = env.StatFile(handle.dataFiles.bitmapDescriptor, &entry->files[kBitmapFile]) &&
            env.StatFile(handle.dataFiles.dataDescriptor, &entry->files[kDataFile]);
  for (int i = 0; ok && i < handle.indexCount; ++i) {
    ok = env.StatFile(handle.indexHandles[static_cast<std::size_t>(i)]->file.descriptor.fd(),
                      &entry->files[kFirstIndexFile + static_cast<std::size_t>(i)]);
  }
  return ok;
}

// Puts a cached table to use again: every index cursor before its first
// entry, loading the same blocks into the same slots as an open does.
Status Reuse(TableSchema& schema) {
  IndexLayerState& layer = IndexLayer();
  layer.lastError = status::kOk;
  TableHandle& handle = *schema.handle;
  for (int i = 0; i < handle.indexCount; ++i) {
    IndexHandle& index = *handle.indexHandles[static_cast<std::size_t>(i)];
    index.entry = IndexEntry{};  // as fresh as a newly opened handle's
    const Status s = RunIndexStep([&] { IndexFileRewind(index.file); });
    if (s != status::kOk) {
      layer.lastError = s;
      return s;
    }
  }
  return status::kOk;
}

// Puts a kept table to use for a statement under the hold `lock`; nullptr
// (the reason in lastError) when its index files cannot be rewound.
TableSchema* Take(TableCacheState& cache, std::vector<CachedTable>::iterator entry,
                  const LockHold& lock) {
  if (Reuse(*entry->schema) != status::kOk) {
    Evict(cache, entry);
    return nullptr;
  }
  MoveKeptTable(*entry, KeptState::kInUse);
  entry->lastUse = ++cache.clock;
  entry->hold = lock.id;
  entry->stamp = lock.stamp;
  return entry->schema;
}

// The release listener: records the state of the files of every kept table
// written under the locks about to be given up (their hold still lasts, so
// nobody else changed them since).  A table in use may still be written, and
// its lock may be the one given up: it is dropped when given back.
void RecordWrittenFiles() {
  TableCacheState& cache = TableCache();
  for (std::size_t i = 0; i < cache.tables.size();) {
    CachedTable& entry = cache.tables[i];
    if (entry.state == KeptState::kInUse) MoveKeptTable(entry, KeptState::kInUseStale);
    if (entry.state == KeptState::kIdle && entry.filesWritten) {
      if (!RecordOpenFiles(*entry.schema, &entry)) {
        Evict(cache, cache.tables.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      entry.filesWritten = false;
    }
    ++i;
  }
}

// Opens a table in use a second time, outside the cache.  Its files may
// change through the second opening behind the kept table's back, so the
// kept table is read afresh after this statement.
TableSchema* OpenSecondTime(CachedTable& entry, std::string_view tableName) {
  if (entry.state == KeptState::kInUse) MoveKeptTable(entry, KeptState::kInUseStale);
  return TableOpenUncached(tableName);
}

}  // namespace

TableCacheState& TableCache() {
  // Never destroyed: tables still kept when the process ends (a program that
  // did not close them) are the system's to close, and stay reachable.
  static TableCacheState& state = *new TableCacheState;
  return state;
}

bool TableCacheEnabled() {
  TableCacheState& cache = TableCache();
  if (cache.enabled < 0) {
    const bool on = Options().tableCache;
    cache.enabled = on ? 1 : 0;
    IndexLayer().mirror.Enable(on);
    TheFileMirror().Enable(on);
  }
  return cache.enabled == 1;
}

void TableCacheSetEnabled(bool on) {
  TableCacheCloseAll();
  TableCache().enabled = on ? 1 : 0;
  IndexLayer().mirror.Enable(on);
  TheFileMirror().Enable(on);
}

void TableCacheCloseAll() {
  TableCacheState& cache = TableCache();
  std::vector<CachedTable> tables;
  tables.swap(cache.tables);
  for (CachedTable& entry : tables) {
    // A table in use is no longer the cache's: its TableClose closes it.
    if (entry.state == KeptState::kIdle) Release(entry.schema);
  }
  IndexLayer().mirror.Clear();
  TheFileMirror().Clear();
}

void MoveKeptTable(CachedTable& table, KeptState next) {
#ifndef NDEBUG
  const KeptState from = table.state;
  const bool listed = (from == KeptState::kIdle && next == KeptState::kInUse) ||
                      (from == KeptState::kInUse && next == KeptState::kIdle) ||
                      (from == KeptState::kInUse && next == KeptState::kInUseStale);
  if (!listed) {
    std::fprintf(stderr, "kept table moved from state %d to %d\n", static_cast<int>(from),
                 static_cast<int>(next));
    std::abort();
  }
#endif
  table.state = next;
}

TableSchema* TableCacheOpen(std::string_view tableName, const LockHold& lock) {
  TableCacheState& cache = TableCache();
  // One name block serves every file of the table; without it the table
  // fails as an open fails for want of memory.
  TableFileName name = SchemaFileName(tableName);
  if (!name.ok()) {
    IndexLayer().lastError = status::kNoMemory;
    return nullptr;
  }
  auto entry = std::find_if(cache.tables.begin(), cache.tables.end(), [&](const CachedTable& t) {
    return std::find(t.names.begin(), t.names.end(), tableName) != t.names.end();
  });
  if (entry != cache.tables.end()) {
    if (entry->state != KeptState::kIdle) return OpenSecondTime(*entry, tableName);
    if (HeldSinceLastUse(*entry, lock) ||
        (StampUnchanged(*entry, lock) && Unchanged(name, *entry))) {
      return Take(cache, entry, lock);
    }
    Evict(cache, entry);
  }
  SwitchToFile(name, kSchemaFile);
  FileState schemaState;
  if (!CurrentEnv().StatPath(name.str(), &schemaState)) {
    return TableOpenUncached(tableName);  // fails, or the file just appeared
  }
  // Another name of a kept table.
  entry = std::find_if(cache.tables.begin(), cache.tables.end(), [&](const CachedTable& t) {
    return t.files[kSchemaFile].SameFile(schemaState);
  });
  if (entry != cache.tables.end()) {
    if (entry->state != KeptState::kIdle) return OpenSecondTime(*entry, tableName);
    // The name is new to the table: its files are looked at in any case.
    if (StampUnchanged(*entry, lock) && Unchanged(name, *entry)) {
      entry->names.emplace_back(tableName);
      return Take(cache, entry, lock);
    }
    Evict(cache, entry);
  }

  TableSchema* schema = TableOpenUncached(tableName);
  if (schema == nullptr) return nullptr;
  CachedTable fresh;
  fresh.schema = schema;
  if (!RecordOpenFiles(*schema, &fresh)) return schema;  // served, but not kept
  fresh.files[kSchemaFile] = schemaState;
  if (cache.tables.size() >= kTableCacheSize) {
    auto oldest = cache.tables.end();
    for (auto it = cache.tables.begin(); it != cache.tables.end(); ++it) {
      if (it->state == KeptState::kIdle &&
          (oldest == cache.tables.end() || it->lastUse < oldest->lastUse)) {
        oldest = it;
      }
    }
    if (oldest == cache.tables.end()) return schema;  // every cached table is in use
    Evict(cache, oldest);
  }
  TheRunLocks().SetReleaseListener(&RecordWrittenFiles);
  fresh.names.emplace_back(tableName);
  fresh.lastUse = ++cache.clock;
  fresh.hold = lock.id;
  fresh.stamp = lock.stamp;
  cache.tables.push_back(std::move(fresh));
  return schema;
}

bool TableCacheDrop(TableSchema* schema) {
  TableCacheState& cache = TableCache();
  auto entry = std::find_if(cache.tables.begin(), cache.tables.end(),
                            [schema](const CachedTable& t) { return t.schema == schema; });
  if (entry == cache.tables.end()) return false;
  Evict(cache, entry);
  return true;
}

Status TableWriteThrough(TableSchema& schema) {
  IndexLayerState& layer = IndexLayer();
  layer.lastError = status::kOk;
  TableHandle& handle = *schema.handle;
  for (int i = 0; i < handle.indexCount; ++i) {
    IndexFile& file = handle.indexHandles[static_cast<std::size_t>(i)]->file;
    const Status s = RunIndexStep([&] { IndexFileFlush(file); });
    if (s != status::kOk) layer.lastError = s;
  }
  if (DataFlush(handle.dataFiles) != 0 && layer.lastError == status::kOk) {
    layer.lastError = status::kDiskFull;
  }
  if (layer.lastError == status::kOk && TheStatementJournal().active()) {
    DebugCheckWrittenTable(schema);
  }
  return layer.lastError;
}

bool TableCacheReturn(TableSchema* schema, Status* closed) {
  TableCacheState& cache = TableCache();
  auto entry = std::find_if(cache.tables.begin(), cache.tables.end(),
                            [schema](const CachedTable& t) { return t.schema == schema; });
  if (entry == cache.tables.end()) return false;
  IndexLayerState& layer = IndexLayer();
  // As a close: every file gets its attempt, the last failure's code kept.
  try {
    static_cast<void>(TableWriteThrough(*schema));
  } catch (const std::bad_alloc&) {
    // No room to keep the bytes a write-back overwrites (statement_journal.h).
    layer.lastError = status::kNoMemory;
  }
  const Status result = layer.lastError;
  // The changes of a statement that could not all be written through are
  // undone before the table is dropped, while its files are still open
  // (nothing is kept outside a changing statement).
  if (result != status::kOk) static_cast<void>(TheStatementJournal().Rollback());
  // The state of files this process wrote is recorded before the lock is
  // given up (RecordWrittenFiles), for the look at the files when the
  // table's lock is next taken afresh.
  if (!NothingWritten(*entry)) entry->filesWritten = true;
  if (result == status::kOk && entry->state == KeptState::kInUse) {
    MoveKeptTable(*entry, KeptState::kIdle);
  } else {
    Evict(cache, entry);
  }
  layer.lastError = result;
  *closed = result;
  return true;
}

}  // namespace velm
