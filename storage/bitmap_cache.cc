#include "storage/bitmap_cache.h"

#include <algorithm>
#include <vector>

#include "common/env.h"

#include "storage/descriptor_io.h"

namespace velm {
namespace {

// Stamps are renumbered when the use counter reaches this value, so that
// the counter never wraps and the two slots keep their relative age.
constexpr std::uint32_t kStampLimit = 65535;

// The bytes of the cached page that the bitmap really has: a whole page, or
// the tail of the last page.
std::size_t CachedPageBytes(const BitmapSlot& slot) {
  std::uint32_t bytes = slot.bitmapBytes();
  return slot.pageNumber < bytes / kBitmapPageBytes ? kBitmapPageBytes : bytes % kBitmapPageBytes;
}

// Writes the cached page (not the header) if it holds changes, and marks it
// clean.
bool WriteBackPage(BitmapSlot& slot) {
  if (!slot.dirty) return true;
  if (!WriteAt(slot.descriptor, 4 + std::int64_t{slot.pageNumber} * kBitmapPageBytes,
               std::span<const std::byte>(slot.page()).first(CachedPageBytes(slot)))) {
    return false;
  }
  slot.dirty = false;
  return true;
}

// No page is cached: the next access to any page reads it.
constexpr std::uint32_t kNoPage = 0xFFFFFFFF;

// True when a read at bitmap file offset `offset` delivered every byte of
// `wanted` that the bitmap counts (the last page may end before the buffer).
bool ReadWhole(const BitmapSlot& slot, std::int64_t offset, std::int64_t got, std::size_t wanted) {
  const std::int64_t counted = kBitmapHeaderBytes + std::int64_t{slot.bitmapBytes()} - offset;
  return got >= 0 && got >= std::min<std::int64_t>(counted, static_cast<std::int64_t>(wanted));
}

// Reads page `page` into the slot's buffer.  The buffer is cleared first so
// that the part beyond the end of the file holds no bytes of another file.
// A read that fails or falls short of the bytes the bitmap counts leaves no
// page cached and gives false: bits taken from a missing page would show
// rows in use as free.
bool ReadPage(BitmapSlot& slot, std::uint32_t page) {
  auto buffer = slot.page();
  std::fill(buffer.begin(), buffer.end(), std::byte{0});
  const std::int64_t offset = 4 + std::int64_t{page} * kBitmapPageBytes;
  const std::int64_t got = MirroredReadAt(slot.descriptor, offset, buffer);
  if (!ReadWhole(slot, offset, got, buffer.size())) {
    slot.pageNumber = kNoPage;
    return false;
  }
  slot.pageNumber = page;
  return true;
}

// Loads a file into `slot`: its header and page 0.  A read that fails or
// falls short frees the slot again and gives false.
bool Load(BitmapSlot& slot, int descriptor) {
  BitmapCache& cache = TheBitmapCache();
  slot.descriptor = descriptor;
  slot.pageNumber = 0;
  slot.dirty = false;
  slot.loadStamp = cache.useCounter;
  slot.firstFreeByte = 0;
  slot.headerStored = true;
  if (cache.useCounter >= kStampLimit) {
    BitmapSlot& a = cache.slots[0];
    BitmapSlot& b = cache.slots[1];
    bool aOlder = a.loadStamp <= b.loadStamp;
    a.loadStamp = aOlder ? 0 : 1;
    b.loadStamp = aOlder ? 1 : 0;
    cache.useCounter = 2;
  } else {
    ++cache.useCounter;
  }
  std::fill(slot.image.begin(), slot.image.end(), std::byte{0});
  const std::int64_t got = MirroredReadAt(descriptor, 0, slot.image);
  if (got < static_cast<std::int64_t>(kBitmapHeaderBytes) ||
      !ReadWhole(slot, 0, got, slot.image.size())) {
    slot.descriptor = -1;
    return false;
  }
  return true;
}

}  // namespace

std::uint16_t BitmapSlot::recordLength() const { return LoadU16(&image[0]); }
std::uint16_t BitmapSlot::bitmapBytes() const { return LoadU16(&image[2]); }
void BitmapSlot::setBitmapBytes(std::uint16_t value) { StoreU16(&image[2], value); }

BitmapCache& TheBitmapCache() {
  static BitmapCache cache;
  return cache;
}

bool BitmapLoadIfFree(int descriptor) {
  for (BitmapSlot& slot : TheBitmapCache().slots) {
    if (slot.descriptor == -1) return Load(slot, descriptor);
  }
  return true;
}

void BitmapRelease(int descriptor) {
  for (BitmapSlot& slot : TheBitmapCache().slots) {
    if (slot.descriptor == descriptor) {
      slot.descriptor = -1;
      slot.dirty = false;
    }
  }
}

Status BitmapSlotFor(int descriptor, BitmapSlot** out) {
  BitmapCache& cache = TheBitmapCache();
  for (BitmapSlot& slot : cache.slots) {
    if (slot.descriptor == descriptor) {
      *out = &slot;
      return status::kOk;
    }
  }
  BitmapSlot* clean = nullptr;
  BitmapSlot* oldest = nullptr;
  for (BitmapSlot& slot : cache.slots) {
    if (slot.descriptor == -1) {
      if (!Load(slot, descriptor)) return status::kOpenFailed;
      *out = &slot;
      return status::kOk;
    }
    if (clean == nullptr && !slot.dirty) clean = &slot;
    if (oldest == nullptr || slot.loadStamp < oldest->loadStamp) oldest = &slot;
  }
  BitmapSlot* victim = clean;
  if (victim == nullptr) {
    // Every slot holds unwritten changes: write back the one loaded longest
    // ago.  If that fails its changes stay cached and nothing is loaded.
    victim = oldest;
    if (Status s = BitmapFlush(*victim); s != status::kOk) return s;
  }
  if (!Load(*victim, descriptor)) return status::kOpenFailed;
  *out = victim;
  return status::kOk;
}

Status BitmapByte(int descriptor, std::uint32_t byteIndex, BitmapSlot** out) {
  BitmapSlot* slot;
  if (Status s = BitmapSlotFor(descriptor, &slot); s != status::kOk) return s;
  std::uint32_t page = byteIndex / kBitmapPageBytes;
  if (page != slot->pageNumber) {
    if (!WriteBackPage(*slot)) return status::kDiskFull;
    if (!ReadPage(*slot, page)) return status::kOpenFailed;
  }
  *out = slot;
  return status::kOk;
}

Status BitmapFlush(BitmapSlot& slot) {
  if (!slot.dirty) return status::kOk;
  if (slot.pageNumber == 0) {
    // Header and page 0 lie back to back in the file as in the slot: one
    // transfer writes both.
    if (!WriteAt(slot.descriptor, 0,
                 std::span<const std::byte>(slot.image).first(4 + CachedPageBytes(slot)))) {
      return status::kDiskFull;
    }
    slot.headerStored = true;
    slot.dirty = false;
    return status::kOk;
  }
  if (!slot.headerStored) {
    if (!WriteAt(slot.descriptor, 0, slot.header())) return status::kDiskFull;
    slot.headerStored = true;
  }
  if (!WriteBackPage(slot)) return status::kDiskFull;
  return status::kOk;
}

Status BitmapGrow(int descriptor) {
  BitmapSlot* slot;
  if (Status s = BitmapSlotFor(descriptor, &slot); s != status::kOk) return s;
  if (!WriteBackPage(*slot)) return status::kDiskFull;
  std::uint16_t bytes = slot->bitmapBytes();
  if (bytes >= kMaxBitmapBytes) return status::kDataFull;

  // The new byte first, then the header: if the byte cannot be appended the
  // header still describes the old bitmap, and if the header write falls
  // short the old header is put back (a stray byte past the end is harmless
  // and is overwritten by the next growth).
  const std::byte newByte[1] = {std::byte{0x80}};
  if (!WriteAt(descriptor, 4 + std::int64_t{bytes}, newByte)) return status::kDiskFull;
  slot->setBitmapBytes(static_cast<std::uint16_t>(bytes + 1));
  if (!WriteAt(descriptor, 0, slot->header())) {
    slot->setBitmapBytes(bytes);
    slot->headerStored = WriteAt(descriptor, 0, slot->header());
    return status::kDiskFull;
  }
  std::uint32_t page = bytes / kBitmapPageBytes;
  if (page == slot->pageNumber) {
    slot->page()[bytes % kBitmapPageBytes] = newByte[0];
  } else {
    // The growth is complete on disk; a page that cannot be read now is
    // simply not cached and is read again at its next use.
    (void)ReadPage(*slot, page);
  }
  slot->dirty = false;
  return status::kOk;
}

Status BitmapGrowBy(int descriptor, std::uint32_t count) {
  BitmapSlot* slot;
  if (Status s = BitmapSlotFor(descriptor, &slot); s != status::kOk) return s;
  if (!WriteBackPage(*slot)) return status::kDiskFull;
  const std::uint16_t bytes = slot->bitmapBytes();
  if (count == 0) return status::kOk;
  if (count > kMaxBitmapBytes - bytes) return status::kDataFull;

  const std::vector<std::byte> zeros(count);
  if (!WriteAt(descriptor, 4 + std::int64_t{bytes}, zeros)) return status::kDiskFull;
  slot->setBitmapBytes(static_cast<std::uint16_t>(bytes + count));
  if (!WriteAt(descriptor, 0, slot->header())) {
    slot->setBitmapBytes(bytes);
    slot->headerStored = WriteAt(descriptor, 0, slot->header());
    return status::kDiskFull;
  }
  // The cached page may hold stray bytes read from past the old end: the
  // new bytes it covers are zero now.
  if (slot->pageNumber != kNoPage) {
    const std::uint32_t pageStart = slot->pageNumber * kBitmapPageBytes;
    const std::uint32_t from = std::max<std::uint32_t>(bytes, pageStart);
    const std::uint32_t to = std::min<std::uint32_t>(bytes + count, pageStart + kBitmapPageBytes);
    auto page = slot->page();
    for (std::uint32_t i = from; i < to; ++i) page[i - pageStart] = std::byte{0};
  }
  return status::kOk;
}

}  // namespace velm
