// StatementJournal: the bytes of the table files that a changing statement
// (INSERT, UPDATE, DELETE) overwrites, kept while it runs so that a
// statement failing halfway can be undone whole.
//
// One row's change reaches the data file, the bitmap and every index file by
// separate writes at separate times, and the index engine's tree is
// half-changed while a key goes in or out; a failure in the middle cannot be
// cut back to a row boundary.  So every low-level write to a table file asks
// the journal first (Save), and the journal keeps what the range held:
//  - only the first time any byte of the file is written in the statement:
//    a range written again is not kept again;
//  - only up to the file's length at its first change: bytes appended past
//    it are not kept, the file is cut back to that length instead;
//  - from the bytes the writer offers when it holds them (a mirror of the
//    file, the header it last wrote), else read from the file.
// The file's length is learnt when a write may reach past it: from the
// writer or a caller that measured it (NoteLength), else from a read that
// ends short, else asked from the Env.  While the length is not known, every
// write of the statement lay inside the file, so the file still has it.
//
// What the journal keeps is written to the table's journal file (DiskJournal,
// disk_journal.h) before the write that needs it, when one is attached: a
// run killed in the middle is rolled back by the next open.  The old bytes
// of the table's own files are then read straight into that file and kept
// nowhere else (Rollback takes them from there); only the bytes of files
// it does not name are kept in memory.
//
// Rollback writes every kept range back and cuts each file that grew to its
// old length.  The writers' caches and mirrors still hold the changed bytes
// afterwards: whoever rolls back must drop them.
//
// Contract:
//  - Begin starts a statement, End forgets everything it kept; the memory
//    taken stays for the next statement (up to kKeptJournalBytes).
//  - Outside Begin..End every call is a no-op that succeeds.
//  - Save returns false when the old bytes cannot be had (a failed read or
//    length query): the caller must then not write, and fail the way a
//    failed write of its own fails.  Without memory for them it throws
//    std::bad_alloc, which the statement catches and reports as such.
//  - Files are named by descriptor: REQUIRES that none of the descriptors
//    written is closed before End or Rollback, unless the file is opened
//    again and Redirect names it by its new descriptor.
// Single-threaded; one object, TheStatementJournal().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/disk_journal.h"

namespace velm {

// A non-owning reference to a callable taking (offset, out) and giving the
// count of bytes read into `out`, as a positioned read does (fewer at the
// end of the file, -1 on failure).
class OldBytesReader {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, OldBytesReader>)
      OldBytesReader(F&& f)  // NOLINT: implicit, like a function reference
      : object_(static_cast<const void*>(&f)),
        call_([](const void* o, std::int64_t offset, std::span<std::byte> out) {
          return (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(o)))(offset, out);
        }) {}

  std::int64_t operator()(std::int64_t offset, std::span<std::byte> out) const {
    return call_(object_, offset, out);
  }

 private:
  const void* object_;
  std::int64_t (*call_)(const void*, std::int64_t, std::span<std::byte>);
};

// Bytes of old contents kept between statements; a statement that kept more
// gives the rest back at its end.
inline constexpr std::size_t kKeptJournalBytes = std::size_t{16} << 20;

// The store of a journal's old bytes: chunks that never move once
// allocated, so that a statement keeping megabytes touches each page once
// (one growing buffer would copy them, and touch fresh pages, at every
// growth), and that stay for the next statement.
class JournalBytes {
 public:
  // Room for `n` contiguous bytes, not cleared; std::bad_alloc when none
  // can be had.
  std::byte* Take(std::size_t n);
  // Gives back the last `n` bytes taken.  REQUIRES: n <= the last Take's n.
  void GiveBack(std::size_t n) {
    used_ -= n;
    kept_ -= n;
  }
  // Forgets every byte taken; the chunks stay.
  void Clear() {
    current_ = 0;
    used_ = 0;
    kept_ = 0;
  }
  // Frees the chunks beyond the first `bytes` of room.  REQUIRES: cleared.
  void Trim(std::size_t bytes);
  std::size_t kept() const { return kept_; }
  std::size_t capacity() const;

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
  struct Chunk {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
  };
  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;  // the chunk being filled
  std::size_t used_ = 0;     // bytes taken from it
  std::size_t kept_ = 0;     // bytes taken in all
};

class StatementJournal {
 public:
  void Begin();
  void End();
  bool active() const { return active_; }
  // Counts the statements begun: tells whoever decided something on Needs
  // whether a statement began since.
  std::uint64_t statement() const { return statements_; }

  // True when a write of `size` bytes at `offset` of `fd` has old bytes the
  // journal has not dealt with yet (always false outside a statement).
  [[nodiscard]] bool Needs(int fd, std::int64_t offset, std::int64_t size) const {
    return active_ && size > 0 && NotHandled(fd, offset, size);
  }

  // Keeps what [offset, offset + size) of `fd` holds before it is written,
  // the parts not kept before, taking them from `reader`.  False when they
  // could not be had (nothing may be written then); std::bad_alloc when
  // there is no memory to keep them.
  // With `ahead` > 0, a write that continues where the file's last saved
  // range ended (records rewritten in order) has the `ahead` bytes after
  // that end kept as well, in the same piece: one piece, and one journal
  // record, for a run of such writes instead of one for each.  Keeping old
  // bytes that are never written costs nothing but their room.
  [[nodiscard]] bool Save(int fd, std::int64_t offset, std::int64_t size, OldBytesReader reader,
                          std::int64_t ahead = 0);
  // Save reading the old bytes from the file.
  [[nodiscard]] bool Save(int fd, std::int64_t offset, std::int64_t size);

  // Whether this statement has written `fd` (or asked to keep old bytes
  // of it, which every write does first).
  [[nodiscard]] bool Wrote(int fd) const { return active_ && fd >= 0 && Find(fd) != nullptr; }

  // Tells the length of `fd` measured now, before this statement wrote past
  // its end; spares the journal a length query.
  void NoteLength(int fd, std::int64_t length);

  // Records that a transfer on a table file failed in this statement.
  void NoteFailure() {
    if (active_) transferFailed_ = true;
  }
  bool transferFailed() const { return transferFailed_; }

  // Names the files by other descriptors: each (from, to) moves what is
  // kept for `from` to `to`, all at once; `to` -1 forgets the file (a
  // Rollback leaves it).  For files whose descriptors were closed and that
  // were opened again.
  void Redirect(std::span<const std::pair<int, int>> moves);

  // Puts every kept range back and cuts every file that grew back to its
  // length, then forgets them (the statement stays active).  Every range and
  // file gets its attempt; false when any of them failed.
  [[nodiscard]] bool Rollback();

  // The statement's copy on disk; End commits it, a successful Rollback
  // invalidates it.
  DiskJournal& disk() { return disk_; }
  // Whether old bytes of `fd` kept now go to the journal file (its table's
  // journal is attached and names it), where a killed run finds them.
  [[nodiscard]] bool KeepsOnDisk(int fd) const { return disk_.Journals(fd); }

  // What is kept now (tests).
  std::size_t keptBytes() const { return bytes_.kept(); }
  std::size_t keptRanges() const { return saved_.size(); }
  std::size_t capacityBytes() const { return bytes_.capacity(); }

 private:
  struct Span {
    std::int64_t start;
    std::int64_t end;
  };
  struct FileLog {
    int fd = -1;
    std::int64_t length = -1;   // at the first change; -1: not needed so far
    std::vector<Span> handled;  // ranges dealt with, sorted, merged
    std::int64_t lastEnd = -1;  // the end of the last range Save dealt with
  };
  struct Saved {
    std::size_t file;  // index into files_
    std::int64_t offset;
    std::size_t length;
    const std::byte* bytes;  // in bytes_; nullptr when only the journal on disk has them
    std::int64_t journalAt;  // where the journal on disk has them (DiskJournal::Stored)
  };

  bool NotHandled(int fd, std::int64_t offset, std::int64_t size) const;
  const FileLog* Find(int fd) const;
  FileLog& FileFor(int fd);
  bool SavePiece(std::size_t file, std::int64_t start, std::int64_t end,
                 const OldBytesReader& reader);
  static void MarkHandled(FileLog& file, std::int64_t start, std::int64_t end);
  void Forget();

  bool active_ = false;
  std::uint64_t statements_ = 0;
  bool transferFailed_ = false;
  std::vector<FileLog> files_;  // the first fileCount_ are in use
  std::size_t fileCount_ = 0;
  std::vector<Saved> saved_;
  JournalBytes bytes_;
  // Large pieces of old bytes pass through here on their way to the
  // journal file.
  static constexpr std::size_t kPieceBufferBytes = std::size_t{256} << 10;
  std::unique_ptr<std::byte[]> pieceBuffer_;
  DiskJournal disk_;
  bool diskFailed_ = false;  // a length could not be journaled: no more writes
};

// The journal of the process.
StatementJournal& TheStatementJournal();

// Journals one statement: Begin at construction, End at destruction.
class StatementJournalScope {
 public:
  StatementJournalScope() { TheStatementJournal().Begin(); }
  ~StatementJournalScope() { TheStatementJournal().End(); }
  StatementJournalScope(const StatementJournalScope&) = delete;
  StatementJournalScope& operator=(const StatementJournalScope&) = delete;
};

}  // namespace velm
