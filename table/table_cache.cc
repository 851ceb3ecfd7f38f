#include "table/table_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
#include "table/table_watch.h"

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

// Notes the write counts as the table is taken for a statement.
void MarkTaken(CachedTable& entry) {
  entry.dataWritesTaken = DataWriteCount();
  entry.blockWritesTaken = IndexLayer().blockWrites;
  entry.writesTaken = TheDescriptorWrites().count;
}

// True when this process wrote to no table file since the table was taken.
bool NothingWritten(const CachedTable& entry) {
  return entry.dataWritesTaken == DataWriteCount() &&
         entry.blockWritesTaken == IndexLayer().blockWrites;
}

void Evict(TableCacheState& cache, std::vector<CachedTable>::iterator entry) {
  if (entry->watched) UnwatchTable(entry->id);
  Release(entry->schema);
  cache.tables.erase(entry);
}

// The descriptor of file `position` of an open table; -1 for the schema,
// which is not kept open.
int DescriptorOf(const TableSchema& schema, std::size_t position) {
  const TableHandle& handle = *schema.handle;
  switch (position) {
    case kSchemaFile:
      return -1;
    case kBitmapFile:
      return handle.dataFiles.bitmapDescriptor;
    case kDataFile:
      return handle.dataFiles.dataDescriptor;
    default:
      return handle.indexHandles[position - kFirstIndexFile]->file.descriptor.fd();
  }
}

// Takes the pending change notices: a table they concern is stale, unless
// it is in use and the notice only tells of a write to one of its files
// that this process made through it since it was taken.
void TakeNotices(TableCacheState& cache) {
  if (TableWatch().notice < 0 || !NoticesPending()) return;
  std::vector<TableNotice> notices;
  bool placed = false;
  try {
    placed = ReadTableNotices(&notices);
  } catch (const std::bad_alloc&) {
    // Notices taken but not all placed: none of them can be relied on.
  }
  if (!placed) {
    for (CachedTable& entry : cache.tables) {
      if (entry.watched) entry.stale = true;
    }
  }
  const DescriptorWrites& writes = TheDescriptorWrites();
  for (const TableNotice& notice : notices) {
    auto entry = std::find_if(cache.tables.begin(), cache.tables.end(),
                              [&](const CachedTable& t) { return t.id == notice.table; });
    if (entry == cache.tables.end()) continue;
    const bool own =
        entry->inUse && notice.kinds == kNoticeModified &&
        notice.file > static_cast<int>(kSchemaFile) &&
        writes.WrittenSince(DescriptorOf(*entry->schema, static_cast<std::size_t>(notice.file)),
                            entry->writesTaken);
    if (!own) entry->stale = true;
  }
}

// Starts watching a newly kept table; a table that cannot be watched is
// looked at instead.
void StartWatching(CachedTable& entry, std::string_view tableName, TableFileName& name) {
  entry.id = ++TableCache().lastId;
  const bool nameWatched = WatchName(entry.id, tableName);
  std::vector<int> descriptors(entry.files.size());
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    descriptors[i] = DescriptorOf(*entry.schema, i);
  }
  entry.watched = WatchFiles(entry.id, name, descriptors, entry.files, &entry.leased);
  if (!entry.watched) {
    UnwatchTable(entry.id);
  } else {
    (nameWatched ? entry.names : entry.namesLookedUp).emplace_back(tableName);
  }
}

// True when every file the name gives is the one the watched table holds.
bool SameFiles(TableFileName& name, const CachedTable& entry) {
  Env& env = CurrentEnv();
  for (std::size_t i = kSchemaFile + 1; i < entry.files.size(); ++i) {
    SwitchToFile(name, i);
    FileState now;
    if (!env.StatPath(name.str(), &now) || !now.SameFile(entry.files[i])) return false;
  }
  return true;
}

// True when every file the name gives still is the recorded one, unchanged.
bool Unchanged(TableFileName& name, const CachedTable& entry) {
  Env& env = CurrentEnv();
  for (std::size_t i = kSchemaFile + 1; i < entry.files.size(); ++i) {
    SwitchToFile(name, i);
    FileState now;
    if (!env.StatPath(name.str(), &now) || !(now == entry.files[i])) return false;
  }
  return true;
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

// Puts a kept table to use for a statement; nullptr (the reason in
// lastError) when its index files cannot be rewound.
TableSchema* Take(TableCacheState& cache, std::vector<CachedTable>::iterator entry) {
  if (Reuse(*entry->schema) != status::kOk) {
    Evict(cache, entry);
    return nullptr;
  }
  entry->inUse = true;
  entry->lastUse = ++cache.clock;
  MarkTaken(*entry);
  return entry->schema;
}

// Opens a table in use a second time, outside the cache.  Its leases go
// first, or the second open would break every lease of the process; its
// files may then change through the second opening without a notice, so
// the kept table is read afresh after this statement.
TableSchema* OpenSecondTime(CachedTable& entry, std::string_view tableName) {
  if (entry.watched && UnleaseTable(entry.id)) entry.stale = true;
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

void TableCacheSetWatch(bool on) {
  TableCacheCloseAll();
  TableWatchSetEnabled(on);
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
    if (!entry.inUse) Release(entry.schema);
  }
  UnwatchAll();
  IndexLayer().mirror.Clear();
  TheFileMirror().Clear();
}

TableSchema* TableCacheOpen(std::string_view tableName) {
  TableCacheState& cache = TableCache();
  // One name block serves every file of the table; without it the table
  // fails as an open fails for want of memory.
  TableFileName name = SchemaFileName(tableName);
  if (!name.ok()) {
    IndexLayer().lastError = status::kNoMemory;
    return nullptr;
  }
  TakeNotices(cache);
  auto entry = std::find_if(cache.tables.begin(), cache.tables.end(), [&](const CachedTable& t) {
    return std::find(t.names.begin(), t.names.end(), tableName) != t.names.end();
  });
  if (entry != cache.tables.end()) {
    // A watched name: without a notice, nothing changed.
    if (entry->inUse) return OpenSecondTime(*entry, tableName);
    if (!entry->stale) return Take(cache, entry);
    Evict(cache, entry);
  }
  FileState schemaState;
  if (!CurrentEnv().StatPath(name.str(), &schemaState)) {
    return TableOpenUncached(tableName);  // fails, or the file just appeared
  }
  entry = std::find_if(cache.tables.begin(), cache.tables.end(), [&](const CachedTable& t) {
    return t.files[kSchemaFile].SameFile(schemaState);
  });
  if (entry != cache.tables.end()) {
    if (entry->inUse) return OpenSecondTime(*entry, tableName);
    const bool same = entry->watched
                          ? !entry->stale && SameFiles(name, *entry)
                          : entry->files[kSchemaFile] == schemaState && Unchanged(name, *entry);
    if (same) {
      // Named by a name not tried yet: when it can be watched, the table
      // is found by it from now on; else the name is looked up every time.
      if (entry->watched && std::find(entry->namesLookedUp.begin(), entry->namesLookedUp.end(),
                                      tableName) == entry->namesLookedUp.end()) {
        (WatchName(entry->id, tableName) ? entry->names : entry->namesLookedUp)
            .emplace_back(tableName);
      }
      return Take(cache, entry);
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
      if (!it->inUse && (oldest == cache.tables.end() || it->lastUse < oldest->lastUse)) {
        oldest = it;
      }
    }
    if (oldest == cache.tables.end()) return schema;  // every cached table is in use
    Evict(cache, oldest);
  }
  if (TableWatchEnabled()) StartWatching(fresh, tableName, name);
  fresh.inUse = true;
  fresh.lastUse = ++cache.clock;
  MarkTaken(fresh);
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
  bool keep = result == status::kOk;
  if (NothingWritten(*entry)) {
    // Files this process did not write keep the state recorded for them,
    // and no notice of its own is pending.
  } else if (entry->watched && entry->leased) {
    // Its own writes went to leased files, which caused no notice.
  } else if (entry->watched) {
    // The notices of its own writes are taken while it is still in use.
    TakeNotices(cache);
  } else {
    keep = keep && RecordOpenFiles(*schema, &*entry);
  }
  // A notice for it while it was in use: read afresh next time.
  if (entry->stale) keep = false;
  if (!keep) {
    Evict(cache, entry);
  } else {
    entry->inUse = false;
  }
  layer.lastError = result;
  *closed = result;
  return true;
}

}  // namespace velm
