#include "storage/bitmap_file.h"

#include <algorithm>
#include <cstring>

#include "common/env.h"
#include "common/statement_journal.h"
#include "storage/data_file.h"
#include "storage/descriptor_io.h"

namespace velm {
namespace {

// Images hold at least this many bitmap bytes, so that small tables never
// need a larger one.
constexpr std::uint32_t kMinCapacity = 4096 - kBitmapHeaderBytes;

// The room for `bytes` bitmap bytes: doubled from kMinCapacity, never past
// the largest bitmap.
std::uint32_t CapacityFor(std::uint32_t bytes) {
  std::uint32_t capacity = kMinCapacity;
  while (capacity < bytes) capacity *= 2;
  return std::min(capacity, kMaxBitmapBytes);
}

// Both images with room for `capacity` bitmap bytes, holding what the old
// ones held; false without memory (nothing changed then).
bool Reserve(BitmapFile& file, std::uint32_t capacity) {
  if (capacity <= file.capacity) return true;
  PageBlock image(kBitmapHeaderBytes + capacity);
  PageBlock onDisk(kBitmapHeaderBytes + capacity);
  if (!image.ok() || !onDisk.ok()) return false;
  if (file.capacity != 0) {
    std::memcpy(image.data(), file.image.data(), kBitmapHeaderBytes + file.capacity);
    std::memcpy(onDisk.data(), file.onDisk.data(), kBitmapHeaderBytes + file.capacity);
  }
  file.image = std::move(image);
  file.onDisk = std::move(onDisk);
  file.capacity = capacity;
  return true;
}

// The bytes the file holds from its start, as far as they are known.
std::span<const std::byte> Present(const BitmapFile& file) {
  const std::size_t known = file.fileLength >= 0
                                ? static_cast<std::size_t>(file.fileLength)
                                : kBitmapHeaderBytes + std::size_t{file.bitmapBytes()};
  return {file.onDisk.data(), std::min(known, kBitmapHeaderBytes + std::size_t{file.capacity})};
}

// Writes image bytes [from, to) of the file (file offsets) and takes them
// into the on-disk image.
bool WriteImage(BitmapFile& file, std::size_t from, std::size_t to) {
  const std::span<const std::byte> bytes(file.image.data() + from, to - from);
  if (!WriteKnownAt(file.descriptor, static_cast<std::int64_t>(from), bytes, Present(file))) {
    return false;
  }
  std::memcpy(file.onDisk.data() + from, bytes.data(), bytes.size());
  if (file.fileLength >= 0)
    file.fileLength = std::max(file.fileLength, static_cast<std::int64_t>(to));
  return true;
}

void SetBitmapBytes(BitmapFile& file, std::uint32_t bytes) {
  StoreU16(file.image.data() + 2, static_cast<std::uint16_t>(bytes));
}

// Takes `count` new bitmap bytes at the end, the first of them `first` and
// the others zero: written first, then the header.
Status Grow(BitmapFile& file, std::uint32_t count, std::byte first) {
  const std::uint32_t bytes = file.bitmapBytes();
  if (count > kMaxBitmapBytes - bytes) return status::kDataFull;
  if (!Reserve(file, CapacityFor(bytes + count))) return status::kNoMemory;
  std::byte* const added = file.image.data() + kBitmapHeaderBytes + bytes;
  std::fill_n(added, count, std::byte{0});
  added[0] = first;
  // The file's length before it grows: the journal cuts it back there
  // instead of keeping the bytes past it.
  if (file.fileLength >= 0) TheStatementJournal().NoteLength(file.descriptor, file.fileLength);
  // The new bytes first: if they cannot be written the header still
  // describes the old bitmap.
  const std::size_t at = kBitmapHeaderBytes + bytes;
  if (!WriteImage(file, at, at + count)) return status::kDiskFull;
  SetBitmapBytes(file, bytes + count);
  if (!WriteImage(file, 0, kBitmapHeaderBytes)) {
    SetBitmapBytes(file, bytes);
    return status::kDiskFull;
  }
  return status::kOk;
}

}  // namespace

std::uint16_t BitmapFile::recordLength() const { return LoadU16(image.data()); }
std::uint16_t BitmapFile::bitmapBytes() const { return LoadU16(image.data() + 2); }

BitmapFiles& TheBitmapFiles() {
  static BitmapFiles& files = *new BitmapFiles;
  return files;
}

BitmapFile* BitmapFiles::Find(int descriptor) const {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= files_.size()) return nullptr;
  return files_[static_cast<std::size_t>(descriptor)].get();
}

Status BitmapFiles::Load(int descriptor) {
  Release(descriptor);
  if (descriptor < 0) return status::kOpenFailed;
  auto file = std::make_unique<BitmapFile>();
  file->descriptor = descriptor;
  // Header and bitmap in one read; a bitmap larger than the first guess is
  // read again whole into images large enough.
  std::uint32_t capacity = kMinCapacity;
  for (;;) {
    if (!Reserve(*file, capacity)) return status::kNoMemory;
    const std::span<std::byte> buffer(file->onDisk.data(), kBitmapHeaderBytes + capacity);
    const std::int64_t got = ReadAt(descriptor, 0, buffer);
    if (got < static_cast<std::int64_t>(kBitmapHeaderBytes)) return status::kOpenFailed;
    const std::uint32_t bytes = LoadU16(file->onDisk.data() + 2);
    if (bytes > capacity) {
      capacity = CapacityFor(bytes);
      continue;
    }
    if (got < static_cast<std::int64_t>(kBitmapHeaderBytes + bytes)) return status::kOpenFailed;
    file->fileLength = got < static_cast<std::int64_t>(buffer.size()) ? got : -1;
    std::memcpy(file->image.data(), file->onDisk.data(), buffer.size());
    break;
  }
  if (files_.size() <= static_cast<std::size_t>(descriptor)) {
    files_.resize(static_cast<std::size_t>(descriptor) + 1);
  }
  files_[static_cast<std::size_t>(descriptor)] = std::move(file);
  return status::kOk;
}

void BitmapFiles::Release(int descriptor) {
  if (descriptor >= 0 && static_cast<std::size_t>(descriptor) < files_.size()) {
    files_[static_cast<std::size_t>(descriptor)].reset();
  }
}

std::size_t BitmapFiles::count() const {
  return static_cast<std::size_t>(
      std::count_if(files_.begin(), files_.end(), [](const auto& f) { return f != nullptr; }));
}

Status BitmapFor(int descriptor, BitmapFile** out) {
  BitmapFiles& files = TheBitmapFiles();
  if (BitmapFile* file = files.Find(descriptor)) {
    *out = file;
    return status::kOk;
  }
  if (const Status s = files.Load(descriptor); s != status::kOk) return s;
  *out = files.Find(descriptor);
  return status::kOk;
}

Status BitmapFlush(BitmapFile& file) {
  if (!file.dirty()) return status::kOk;
  if (!WriteImage(file, kBitmapHeaderBytes + file.dirtyFrom, kBitmapHeaderBytes + file.dirtyTo)) {
    return status::kDiskFull;
  }
  file.dirtyFrom = file.dirtyTo = 0;
  return status::kOk;
}

Status BitmapGrow(BitmapFile& file) { return Grow(file, 1, std::byte{0x80}); }

Status BitmapGrowBy(BitmapFile& file, std::uint32_t count) {
  if (count == 0) return status::kOk;
  return Grow(file, count, std::byte{0});
}

}  // namespace velm
