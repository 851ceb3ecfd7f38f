// Positioned transfers on a raw descriptor of the Env, for the files whose
// descriptors outlive one call (the data and bitmap files of a table) and so
// are not held in a File.  Also little-endian 16-bit field access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/env.h"
#include "common/statement_journal.h"
#include "storage/file_mirror.h"

namespace velm {

// Writes the bytes the file mirror holds for `fd` (file_mirror.h); false,
// noted in the statement journal as a failed transfer, when that failed.
[[nodiscard]] inline bool FlushHeldWrites(int fd) {
  if (TheFileMirror().FlushFile(fd)) return true;
  TheStatementJournal().NoteFailure();
  return false;
}

// Keeps the old bytes of [offset, offset + size) of `fd` in the statement
// journal before they are overwritten, taking them from `reader` (and
// `ahead` bytes more, as StatementJournal::Save does); false, noted as a
// failed transfer, when they cannot be had: nothing may be written then.
[[nodiscard]] inline bool SaveOldBytes(int fd, std::int64_t offset, std::int64_t size,
                                       OldBytesReader reader, std::int64_t ahead = 0) {
  StatementJournal& journal = TheStatementJournal();
  if (!journal.Needs(fd, offset, size) || journal.Save(fd, offset, size, reader, ahead)) {
    return true;
  }
  journal.NoteFailure();
  return false;
}

// True when all of `bytes` were written at `offset`.  The file mirror
// follows every write (file_mirror.h).  During a changing statement the
// bytes overwritten are kept first (statement_journal.h), taken from the
// mirror's chunks where it keeps them; when they cannot be had nothing is
// written and the write fails.
//
// With `mayHold`, an overwrite of bytes the file has may be held in the
// mirror and reach the file at the file's next flush (FlushHeldWrites),
// which whoever ends the statement or closes the file calls: a statement
// rewriting many records then writes them in runs.  A failure to write
// held bytes shows at that flush.
[[nodiscard]] inline bool WriteAt(int fd, std::int64_t offset, std::span<const std::byte> bytes,
                                  bool mayHold = false) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  const auto fromMirror = [fd](std::int64_t at, std::span<std::byte> out) {
    return TheFileMirror().Read(fd, at, out);
  };
  // Held rewrites come in record order: their old bytes are kept a
  // mirror chunk ahead at a time.
  if (!SaveOldBytes(fd, offset, size, fromMirror, mayHold ? kChunkBytes : 0)) return false;
  FileMirror& mirror = TheFileMirror();
  if (mayHold && mirror.Hold(fd, offset, bytes)) return true;
  // Held bytes first, so that the file never takes them after this write.
  if (!FlushHeldWrites(fd)) return false;
  const bool stored = CurrentEnv().WriteAt(fd, offset, bytes) == size;
  mirror.Written(fd, offset, bytes, stored);
  if (!stored) TheStatementJournal().NoteFailure();
  return stored;
}

// WriteAt for a file not in the mirror whose bytes from offset 0 on the
// caller holds in `present`, as far as the file has them: the statement
// journal takes the old bytes of the range from there instead of reading
// them.
[[nodiscard]] inline bool WriteKnownAt(int fd, std::int64_t offset,
                                       std::span<const std::byte> bytes,
                                       std::span<const std::byte> present) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  const auto old = [present](std::int64_t at, std::span<std::byte> out) -> std::int64_t {
    const auto have = static_cast<std::int64_t>(present.size());
    if (at >= have) return 0;
    const std::size_t n = std::min(out.size(), static_cast<std::size_t>(have - at));
    std::memcpy(out.data(), present.data() + at, n);
    return static_cast<std::int64_t>(n);
  };
  if (!SaveOldBytes(fd, offset, size, old)) return false;
  const bool stored = CurrentEnv().WriteAt(fd, offset, bytes) == size;
  if (!stored) TheStatementJournal().NoteFailure();
  return stored;
}

// Reads up to bytes.size() bytes at `offset`; returns the count read (0 when
// the seek or the read failed).  Bytes the mirror holds for the file are
// written first, so that the read sees them; should that fail, the failure
// shows at the file's next flush as well.
inline std::int64_t ReadAt(int fd, std::int64_t offset, std::span<std::byte> bytes) {
  if (TheFileMirror().HasDirty(fd)) static_cast<void>(FlushHeldWrites(fd));
  std::int64_t n = CurrentEnv().ReadAt(fd, offset, bytes);
  return n < 0 ? 0 : n;
}

// ReadAt through the file mirror: for the records and bitmap pages of open
// tables, which are read at random.
inline std::int64_t MirroredReadAt(int fd, std::int64_t offset, std::span<std::byte> bytes) {
  return TheFileMirror().Read(fd, offset, bytes);
}

inline std::uint16_t LoadU16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) |
                                    (std::to_integer<unsigned>(p[1]) << 8));
}

inline void StoreU16(std::byte* p, std::uint16_t value) {
  p[0] = static_cast<std::byte>(value & 0xFF);
  p[1] = static_cast<std::byte>(value >> 8);
}

}  // namespace velm
