// BitmapFile: the free-record bitmap of one open table, held whole in memory
// from the table's open to its close.  It is the one owner of the bitmap
// file's bytes while the file is open: every read and write of the file
// goes through it.
//
// It keeps two images of the file, each the 4-byte header (recordLength,
// bitmapBytes) followed by the bitmap bytes:
//  - `image`, the bitmap as this process sees it; bit changes land here and
//    mark their bytes dirty;
//  - `onDisk`, the bytes the file holds, so that the statement journal
//    takes the old bytes of a write from memory, never from a read.
// The header copy is authoritative while the file is open: the record
// length and the bitmap size are taken from it and never read again.  A
// growth (BitmapGrow, BitmapGrowBy) writes the new bytes and then the new
// header at once, so that the file never counts bytes it does not have;
// bit changes reach the file at BitmapFlush, which the table's flush and
// close call: one transfer for the dirty range.
//
// Operations that write return 3 when a write stores fewer bytes than
// asked; loading a file returns 1 when the read fails or falls short of the
// bytes the header counts, 2 without memory, and keeps nothing of it.
// Single-threaded; internal to the storage layer (data_file.cc), the debug
// checks (table/debug_checks.h) and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/page_alloc.h"
#include "common/status.h"

namespace velm {

struct BitmapFile {
  int descriptor = -1;
  // Every bitmap byte below this index is full (0xFF), so the search for the
  // lowest free record starts here.  0 when the file is loaded; lowered by
  // whoever frees a record.
  std::uint32_t firstFreeByte = 0;
  // Bitmap bytes [dirtyFrom, dirtyTo) hold changes the file lacks; empty
  // when clean.
  std::uint32_t dirtyFrom = 0;
  std::uint32_t dirtyTo = 0;
  // The file's length; -1 when not known (it held more than the header
  // counts and the buffer could take when it was loaded).
  std::int64_t fileLength = -1;
  // Room for 4 + capacity bytes in each image.
  std::uint32_t capacity = 0;
  PageBlock image;
  PageBlock onDisk;

  [[nodiscard]] std::uint16_t recordLength() const;
  [[nodiscard]] std::uint16_t bitmapBytes() const;
  // The bitmap bytes, bitmapBytes() of them.
  [[nodiscard]] std::span<std::byte> bits() const { return {image.data() + 4, bitmapBytes()}; }
  [[nodiscard]] bool dirty() const { return dirtyTo > dirtyFrom; }
  // Records that bitmap byte `index` changed.
  void MarkDirty(std::uint32_t index) {
    if (!dirty()) {
      dirtyFrom = index;
      dirtyTo = index + 1;
      return;
    }
    if (index < dirtyFrom) dirtyFrom = index;
    if (index >= dirtyTo) dirtyTo = index + 1;
  }
};

// The bitmap files open in the process, by descriptor.
class BitmapFiles {
 public:
  // The file loaded for `descriptor`, or nullptr.
  [[nodiscard]] BitmapFile* Find(int descriptor) const;
  // Loads the open bitmap file `descriptor` (dropping whatever was kept
  // under that descriptor): its header and every byte it counts, in one
  // read.  1 when the read fails or falls short, 2 without memory.
  [[nodiscard]] Status Load(int descriptor);
  // Forgets the file without writing anything.
  void Release(int descriptor);
  // How many files are loaded (tests).
  [[nodiscard]] std::size_t count() const;

 private:
  std::vector<std::unique_ptr<BitmapFile>> files_;  // indexed by descriptor
};

// The bitmap files of the process.
BitmapFiles& TheBitmapFiles();

// The loaded file of `descriptor`, loading it if it is not; 1 or 2 as
// BitmapFiles::Load.  REQUIRES: descriptor is an open bitmap file; out !=
// nullptr.
[[nodiscard]] Status BitmapFor(int descriptor, BitmapFile** out);

// Writes the dirty bytes in one transfer and marks them clean; 3 when the
// write fails (they stay dirty).
[[nodiscard]] Status BitmapFlush(BitmapFile& file);

// Adds one bitmap byte 0x80 at the end (the first record of the new group
// in use) and writes it, then the new header.  6 when the bitmap already
// has 65535 bytes, 2 without memory for the larger image.  On a failed
// write the header is put back.
[[nodiscard]] Status BitmapGrow(BitmapFile& file);

// Adds `count` bitmap bytes 0x00 at the end (new groups of free records)
// and writes them, then the new header, as BitmapGrow does.  6 when the
// bitmap would pass 65535 bytes.
[[nodiscard]] Status BitmapGrowBy(BitmapFile& file, std::uint32_t count);

}  // namespace velm
