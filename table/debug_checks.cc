#include "table/debug_checks.h"

#ifdef VELM_DEBUG_CHECKS

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "index/index_check.h"
#include "index/index_state.h"
#include "storage/bitmap_file.h"
#include "storage/file_mirror.h"
#include "table/table_handle.h"

namespace velm {
namespace {

[[noreturn]] void Fail(std::string_view table, const std::string& what) {
  std::fprintf(stderr, "VELM debug check failed for table %.*s: %s\n",
               static_cast<int>(table.size()), table.data(), what.c_str());
  std::abort();
}

// The statement being checked: the descriptors of the index files found
// sound before it, and the count of statements so far.
struct DebugCheckState {
  std::uint64_t statements = 0;
  std::vector<int> soundBefore;
};

DebugCheckState& State() {
  static DebugCheckState& state = *new DebugCheckState;
  return state;
}

// The bytes of the index file open as `fd` as it lies on disk; nullopt when
// the file is not to be checked in this statement or could not be read.
std::optional<std::vector<std::uint8_t>> SampledFileBytes(int fd) {
  Env& env = CurrentEnv();
  const std::int64_t length = env.Length(fd);
  if (length < 0) return std::nullopt;
  if (length > kDebugCheckWholeBytes && State().statements % kDebugCheckEvery != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::span<std::byte> out(reinterpret_cast<std::byte*>(bytes.data()), bytes.size());
  if (env.ReadAt(fd, 0, out) != length) return std::nullopt;
  return bytes;
}

// The structural check of the index file open as `fd` as it lies on disk;
// nullopt when the file is not to be checked in this statement or could not
// be read.
std::optional<IndexCheckReport> CheckOnDisk(int fd, bool unique) {
  auto bytes = SampledFileBytes(fd);
  if (!bytes) return std::nullopt;
  return IndexChecker(std::move(*bytes), unique).Run();
}

// The first node block of the index file open as `fd`, whose bytes on disk
// are `file`, that the block mirror keeps clean with other bytes (a block
// changed in place without turning dirty); -1 when there is none.
std::int64_t CleanBlockUnlikeFile(int fd, const std::vector<std::uint8_t>& file) {
  const BlockMirror& mirror = IndexLayer().mirror;
  const auto length = static_cast<std::int64_t>(file.size());
  std::array<std::byte, kNodeSize> kept;
  for (std::int64_t at = kIndexHeaderSize; at + kNodeSize <= length; at += kNodeSize) {
    if (mirror.FileImage(fd, at, kept) &&
        std::memcmp(kept.data(), file.data() + at, kNodeSize) != 0) {
      return at;
    }
  }
  return -1;
}

const IndexHandle& IndexOf(const TableHandle& handle, int i) {
  return *handle.indexHandles[static_cast<std::size_t>(i)];
}

}  // namespace

void DebugCheckBeforeStatement(const TableSchema& schema) {
  DebugCheckState& state = State();
  ++state.statements;
  state.soundBefore.clear();
  const TableHandle& handle = *schema.handle;
  for (int i = 0; i < handle.indexCount; ++i) {
    const IndexHandle& index = IndexOf(handle, i);
    const int fd = index.file.descriptor.fd();
    const auto report = CheckOnDisk(fd, index.duplicatesAllowed == 0);
    if (report && report->error.empty()) state.soundBefore.push_back(fd);
  }
}

void DebugCheckWrittenTable(const TableSchema& schema) {
  const TableHandle& handle = *schema.handle;
  const std::string_view name = handle.name();
  if (TheFileMirror().HasDirty(handle.dataFiles.dataDescriptor)) {
    Fail(name, "record rewrites still held after the write-through");
  }
  const BitmapFile* bitmap = TheBitmapFiles().Find(handle.dataFiles.bitmapDescriptor);
  if (bitmap != nullptr && bitmap->dirty()) {
    Fail(name, "bitmap changes still unwritten after the write-through");
  }
  BlockMirror& mirror = IndexLayer().mirror;
  const std::vector<int>& sound = State().soundBefore;
  for (int i = 0; i < handle.indexCount; ++i) {
    const IndexHandle& index = IndexOf(handle, i);
    const int fd = index.file.descriptor.fd();
    const std::string which = "index " + std::to_string(i) + ": ";
    if (mirror.DirtyEnd(fd) != -1) Fail(name, which + "node blocks still dirty");
    for (const CacheSlot& slot : IndexLayer().cache.slots) {
      if (slot.descriptor == fd && slot.image().self() != kNoBlock) {
        Fail(name, which + "a cache slot still holds block " + std::to_string(slot.image().self()) +
                       " after the flush");
      }
    }
    const std::int64_t length = CurrentEnv().Length(fd);
    const std::int64_t known = mirror.KnownLength(fd);
    if (length >= 0 && known >= 0 && known != length) {
      Fail(name, which + "the mirror counts " + std::to_string(known) + " bytes, the file has " +
                     std::to_string(length));
    }
    // The file is read once for both checks.
    auto bytes = SampledFileBytes(fd);
    if (!bytes) continue;
    if (const std::int64_t at = CleanBlockUnlikeFile(fd, *bytes); at >= 0) {
      Fail(name,
           which + "the mirror's clean block at " + std::to_string(at) + " differs from the file");
    }
    if (std::find(sound.begin(), sound.end(), fd) == sound.end()) continue;
    const IndexCheckReport report =
        IndexChecker(std::move(*bytes), index.duplicatesAllowed == 0).Run();
    if (!report.error.empty()) Fail(name, which + report.error);
  }
  State().soundBefore.clear();
}

}  // namespace velm

#endif  // VELM_DEBUG_CHECKS
