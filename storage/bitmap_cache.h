// BitmapCache: the process-wide cache through which every access to a
// bitmap file goes.  It has exactly two slots; each holds one open bitmap
// file's 4-byte header and one 2048-byte page of its bitmap (page p covers
// bitmap bytes p x 2048 .. p x 2048 + 2047, at file offset 4 + p x 2048).
//
// While a file sits in a slot, the slot's header copy is authoritative: the
// record length and the bitmap size are taken from it and never re-read.
// The header is written to the file at once whenever bitmapBytes changes,
// so a file loaded again later gets the same values.  Bit changes stay in
// the page buffer (the slot is dirty) until the page is switched, the slot
// is pushed out or the file is closed.
//
// With more than two bitmap files open, files take turns: a file that is not
// in a slot goes to a free slot, else to the first clean slot, else to the
// slot loaded longest ago (smallest load stamp), whose page is written back
// first.  Finding a file already in a slot does not change its stamp.
//
// Operations that write return 3 when a write stores fewer bytes than asked;
// operations that load a file or a page return 1 when a read fails or falls
// short of the bytes the bitmap counts, and leave nothing of it cached.
// Single-threaded; internal to the storage layer (data_file.cc) and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"
#include "storage/data_file.h"

namespace velm {

struct BitmapSlot {
  int descriptor = -1;  // -1: the slot is free
  std::uint32_t pageNumber = 0;
  bool dirty = false;
  std::uint32_t loadStamp = 0;
  // Every bitmap byte below this index is full (0xFF), so the search for the
  // lowest free record starts here.  Reset to 0 whenever the file is loaded;
  // lowered by whoever frees a record.
  std::uint32_t firstFreeByte = 0;
  // The file's header holds exactly the slot's header bytes: true from the
  // load and after every header write that went through.  A flush then
  // need not write the header again (a growth writes its new count at once).
  bool headerStored = true;
  // The header copy (recordLength, bitmapBytes) followed by the page buffer,
  // so that loading reads both with one transfer.
  std::array<std::byte, 4 + kBitmapPageBytes> image{};

  std::uint16_t recordLength() const;
  std::uint16_t bitmapBytes() const;
  void setBitmapBytes(std::uint16_t value);
  std::span<std::byte, 4> header() { return std::span(image).first<4>(); }
  std::span<std::byte, kBitmapPageBytes> page() {
    return std::span(image).subspan<4, kBitmapPageBytes>();
  }
};

struct BitmapCache {
  std::array<BitmapSlot, 2> slots;
  std::uint32_t useCounter = 0;
};

// The one cache of the process.
BitmapCache& TheBitmapCache();

// Loads the file into the first free slot, if there is one; does nothing
// otherwise (the file is loaded on first use).  False when the header and
// first page could not be read whole (the slot stays free).
[[nodiscard]] bool BitmapLoadIfFree(int descriptor);

// Frees the slot holding `descriptor`, if any, without writing anything.
void BitmapRelease(int descriptor);

// The slot holding `descriptor`, loading the file (and pushing another file
// out) if needed; 1 when the file cannot be read.  REQUIRES: descriptor is an open bitmap file; out
// != nullptr.
[[nodiscard]] Status BitmapSlotFor(int descriptor, BitmapSlot** out);

// Brings the page holding bitmap byte `byteIndex` into the file's slot
// (writing back the cached page first if it is dirty) and gives the slot.
// REQUIRES: out != nullptr.  The byte is out->page()[byteIndex % 2048].
[[nodiscard]] Status BitmapByte(int descriptor, std::uint32_t byteIndex, BitmapSlot** out);

// Writes the cached page if the slot is dirty, with the header when the file
// may not hold it already (page 0 goes with the header in one transfer);
// clears the flag.
[[nodiscard]] Status BitmapFlush(BitmapSlot& slot);

// Adds one bitmap byte 0x80 at the end (the first record of the new group
// in use) and writes the new header.  6 when the bitmap already has 65535
// bytes.  On a failed write the in-memory header is restored.
[[nodiscard]] Status BitmapGrow(int descriptor);

// Adds `count` bitmap bytes 0x00 at the end (new groups of free records)
// and writes the new header: the bytes first, then the header, as
// BitmapGrow does.  6 when the bitmap would pass 65535 bytes.  On a failed
// write the in-memory header is restored.
[[nodiscard]] Status BitmapGrowBy(int descriptor, std::uint32_t count);

}  // namespace velm
