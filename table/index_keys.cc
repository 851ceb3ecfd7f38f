// Adding and removing the keys of one row in every index of a table.
#include "table/index_keys.h"

#include <array>

#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "index/keys.h"
#include "table/table_handle.h"

namespace velm {
namespace {

Status& LastError() { return IndexLayer().lastError; }

// The handle's entry is shared state: the key and record number left in it by one loop are what a
// later B-tree call on the same index works with. `n` is not range-checked, so callers keep it
// below indexCount.
IndexHandle& HandleOf(const TableSchema& schema, int n) {
  return *schema.handle->indexHandles[static_cast<std::size_t>(n)];
}

// Without a `kept` array no index counts as kept, so every index is processed.
bool IsKept(const KeptIndexes* kept, int n) {
  return kept != nullptr && (*kept)[static_cast<std::size_t>(n)];
}

}  // namespace

Status IndexAddKeys(const TableSchema& schema, std::span<const std::byte> record,
                    std::int32_t recordNumber, const KeptIndexes* kept) {
  const int count = schema.indexCount;
  if (count == 0) return status::kOk;
  for (int n = 0; n < count; ++n) {
    KeyBuild(schema, n, record, std::span<char, kKeyBufferBytes>(HandleOf(schema, n).entry.key));
  }

  LastError() = status::kOk;
  // The index that fails is not counted. If index 2 of three refuses a duplicate, `received` stays
  // 2 and the undo below visits only indexes 0 and 1.
  int received = 0;  // indexes 0 .. received - 1 hold the new key
  for (; received < count; ++received) {
    if (IsKept(kept, received)) continue;
    IndexHandle& index = HandleOf(schema, received);
    index.entry.recordNumber = recordNumber;
    int inserted = 0;
    const Status s = RunIndexStep([&] { inserted = BtreeInsert(index.entry, index.file); });
    if (s != status::kOk) {
      LastError() = s;
      break;
    }
    if (inserted == 0) {
      LastError() = status::kDuplicateKey;
      break;
    }
  }
  if (LastError() == status::kOk) return status::kOk;

  for (int n = 0; n < received; ++n) {
    // A kept index got no key from this call; its entry was there before, and deleting it here
    // would lose it.
    if (IsKept(kept, n)) continue;
    IndexHandle& index = HandleOf(schema, n);
    // The entry still carries the record number set before the insert, so the deletion names this
    // row and not another with an equal key. The status goes to a local, leaving the insert's
    // failure in lastError.
    const Status s = RunIndexStep([&] { static_cast<void>(BtreeDelete(index.entry, index.file)); });
    if (s != status::kOk) break;  // the first failure's code is the one reported
  }
  return LastError();
}

Status IndexRemoveKeys(const TableSchema& schema, std::span<const std::byte> record,
                       std::int32_t recordNumber, const KeptIndexes* kept) {
  const int count = schema.indexCount;
  for (int n = 0; n < count; ++n) {
    KeyBuild(schema, n, record, std::span<char, kKeyBufferBytes>(HandleOf(schema, n).entry.key));
  }
  for (int n = 0; n < count; ++n) {
    if (IsKept(kept, n)) continue;
    IndexHandle& index = HandleOf(schema, n);
    index.entry.recordNumber = recordNumber;
    LastError() = status::kOk;
    const Status s = RunIndexStep([&] { static_cast<void>(BtreeDelete(index.entry, index.file)); });
    if (s != status::kOk) {
      LastError() = s;
      // Nothing is put back here, unlike in IndexAddKeys: indexes before `n` have already lost the
      // row's entry.
      return s;
    }
  }
  return status::kOk;
}

Status IndexRemoveChangedKeys(const TableSchema& schema, std::span<const std::byte> oldRecord,
                              std::span<const std::byte> newRecord, std::int32_t recordNumber,
                              KeptIndexes* kept) {
  // Cleared for all indexes first, so that after an early return those not yet visited read as not
  // kept.
  kept->fill(false);
  const int count = schema.indexCount;
  for (int n = 0; n < count; ++n) {
    IndexHandle& index = HandleOf(schema, n);
    // The new key needs its own buffer, because the handle's entry must go on holding the old key
    // for BtreeKeepEntry and BtreeDelete.
    std::array<char, kKeyBufferBytes> newKey{};
    KeyBuild(schema, n, oldRecord, std::span<char, kKeyBufferBytes>(index.entry.key));
    KeyBuild(schema, n, newRecord, std::span<char, kKeyBufferBytes>(newKey));
    index.entry.recordNumber = recordNumber;
    LastError() = status::kOk;
    const bool sameKey = KeyCompare(index.entry.key, newKey.data()) == 0;
    bool& keep = (*kept)[static_cast<std::size_t>(n)];
    const Status s = RunIndexStep([&] {
      // BtreeKeepEntry is asked only when the keys are equal; if it fails, `keep` is still false
      // from the fill. When an update changes just a column of index 1, index 0 may be kept while
      // index 1 loses its old entry. IndexAddKeys, given the same array, then skips index 0 and
      // inserts the new key into index 1.
      keep = sameKey && BtreeKeepEntry(index.entry, index.file) == 1;
      if (!keep) static_cast<void>(BtreeDelete(index.entry, index.file));
    });
    if (s != status::kOk) {
      LastError() = s;
      return s;
    }
  }
  return status::kOk;
}

}  // namespace velm
