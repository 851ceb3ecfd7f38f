// CheckTablesAgree: after a script, every table of the directory (every
// "<name>.scm" whose schema reads and whose data files exist) must open, every record in use must
// read, and every index must hold exactly one entry (key of the row, record number) per record in
// use and nothing else.  Statements can only ever leave tables in that state, whatever they were
// asked.  Aborts otherwise.
//
// REQUIRES: called inside a Sandbox::Input (the tables of the current
// directory; the guard Env in force).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/run_locks.h"
#include "fuzz/sandbox.h"
#include "index/keys.h"
#include "storage/data_file.h"
#include "storage/schema.h"
#include "table/index_lookup.h"
#include "table/table.h"
#include "table/table_cache.h"

namespace velm::fuzz {

using KeyEntries = std::vector<std::pair<std::string, std::int32_t>>;

// Every (key, record number) of index n, in index order.
inline KeyEntries IndexEntries(TableSchema& table, int n) {
  KeyEntries entries;
  TableHandle& handle = *table.handle;
  Status s = IndexFindPrefix(handle, n, "");
  if (s == status::kLocateGreater) return entries;
  Check(s == status::kOk || s == status::kLocateEqual, "an index cannot be walked");
  do {
    const IndexEntry& e = handle.indexHandles[n]->entry;
    entries.emplace_back(std::string(e.Key()), e.recordNumber);
    Check(entries.size() <= 600000, "an index walk does not end");
  } while ((s = IndexStepNext(handle, n)) == status::kOk);
  Check(s == status::kNotFound, "an index step fails");
  return entries;
}

inline void CheckTableAgrees(const std::string& name) {
  std::unique_ptr<TableSchema, TableCloser> table(TableOpen(name));
  if (table == nullptr) {
    // DROP TABLE keeps the schema file; a table with its data files gone, or
    // a schema that no statement could have written, does not open.
    std::error_code ignored;
    if (!std::filesystem::exists(name + ".dat", ignored) ||
        !std::filesystem::exists(name + ".bmp", ignored)) {
      return;
    }
    SchemaPtr schema(SchemaRead(name));
    Check(schema == nullptr, "a table made by statements does not open");
    return;
  }
  const DataFilePair& pair = table->handle->dataFiles;
  std::vector<std::byte> row(DataRecordLength(pair));
  std::vector<KeyEntries> expected(static_cast<std::size_t>(table->indexCount));
  std::int32_t number = -1;
  Status s;
  while ((s = DataNextRecord(pair, number + 1, row, &number)) == status::kOk) {
    for (int n = 0; n < table->indexCount; ++n) {
      std::array<char, kKeyBufferBytes> key{};
      int length = KeyBuild(*table, n, row, key);
      expected[static_cast<std::size_t>(n)].emplace_back(
          std::string(key.data(), static_cast<std::size_t>(length)), number);
    }
  }
  Check(s == status::kNotFound, "a record in use cannot be read");
  for (int n = 0; n < table->indexCount; ++n) {
    KeyEntries want = std::move(expected[static_cast<std::size_t>(n)]);
    KeyEntries have = IndexEntries(*table, n);
    // std::string orders bytes as unsigned values, a proper prefix first,
    // as the index does.
    Check(std::is_sorted(have.begin(), have.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; }),
          "an index walk is out of key order");
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    Check(want == have, "an index disagrees with the rows of its table");
  }
  Check(TableClose(table.release()) == status::kOk, "a table does not close");
}

inline void CheckTablesAgree(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string file = entry.path().filename().string();
    if (file.size() > 4 && file.ends_with(".scm")) names.push_back(file.substr(0, file.size() - 4));
  }
  for (const std::string& name : names) CheckTableAgrees(name);
  // The checks' own opens leave the tables in the table cache, and locked.
  TableCacheCloseAll();
  TheRunLocks().ReleaseAll();
}

}  // namespace velm::fuzz
