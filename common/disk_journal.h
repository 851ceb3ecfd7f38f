// DiskJournal: the on-disk copy of a changing statement's journal, so that
// a statement either happened or did not whatever kills the process.
//
// The journal lives in the table's lock file ("<table>.jnl").  While an
// INSERT, UPDATE or DELETE runs, every piece of old contents the statement
// journal keeps (statement_journal.h), and every file length it learns
// before a file grows, is appended here before the write that needs it.  A
// run killed in the middle leaves the journal live (its header in place);
// the next run that opens the table rolls the files back from it first
// (RollBackJournal), under the table's exclusive lock.  When the statement's
// writes are all in the files the header's magic is cleared (Commit).
//
// The records are stored through a shared mapping of the file
// (RunLocks::JournalMap): they are in the file the moment they are stored,
// which is all a killed process needs, and cost no system call.
//
// Format, little-endian: a header of the magic "VELMJNL2", a 64-bit nonce
// and the table's 64-bit change stamp (below), then records of a 24-byte head -- checksum (32
// bits), kind (1 old bytes, 2 old length), file tag, two zero bytes, offset or length (64 bits),
// byte count (32 bits), four zero bytes -- and, for old bytes, the bytes.  The checksum (of the
// nonce, the head after the checksum and the bytes; see disk_journal.cc) ends the journal at the
// first record a kill cut short, and at any record of an earlier statement left behind.  Journals
// of earlier builds, magic "VELMJNL1", differ only in their checksum (FNV-1a over the same bytes)
// and are rolled back as well.  A journal is live while
// its first eight bytes are the magic; ending it clears the magic and the nonce, and leaves the
// change stamp.  File tags: 0 data file, 1 bitmap, 2 + n index file n.
//
// The change stamp tells a run that kept a table open whether another run
// of ours changed it since: every hold of the table's exclusive lock sets
// it to its next value first (run_locks.h).  It is 0 in a lock file that
// was never locked exclusively.
//
// With `sync` (VELM_SYNC=full) the journal is synced (msync) before every
// table write that follows an append, and at Commit the table files are
// synced before the magic is cleared, and the clearing is synced: a statement then
// survives a power loss whole or not at all.  Without it a killed process is
// covered, a power loss is not.
// Single-threaded; one per StatementJournal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velm {

inline constexpr int kJournalTagData = 0;
inline constexpr int kJournalTagBitmap = 1;
inline constexpr int kJournalTagIndex0 = 2;  // index n: 2 + n

// Where the change stamp lies in the lock file.
inline constexpr std::int64_t kChangeStampOffset = 16;

// Old bytes of at least this many bytes are written to the journal file
// rather than stored through its mapping: one write fills their pages in
// the page cache, where storing through the mapping takes a fault for each.
inline constexpr std::size_t kJournalWrittenBytes = std::size_t{16} << 10;

class DiskJournal {
 public:
  // Journals this statement to `journalFd` (the lock file, open for
  // writing); `sync` as above.  Files are named by NameFile.
  void Attach(int journalFd, bool sync);
  [[nodiscard]] bool attached() const { return journalFd_ >= 0; }
  // The file open as `fd` is the table's file `tag`.
  void NameFile(int fd, int tag);
  // As StatementJournal::Redirect.
  void Redirect(std::span<const std::pair<int, int>> moves);

  // Appends old contents of `fd` at `offset`, or its length before the
  // statement.  True when the record is in the journal (or the file is not
  // one of the table's, or nothing is attached); false when the write
  // failed: the table write must not happen then.
  [[nodiscard]] bool AppendBytes(int fd, std::int64_t offset, std::span<const std::byte> bytes);
  [[nodiscard]] bool AppendLength(int fd, std::int64_t length);
  // Where the bytes of the last record appended lie in the journal, for
  // Stored.
  [[nodiscard]] std::int64_t lastAt() const { return lastAt_; }

  // A record of old bytes built in place, so that they are copied once:
  // Reserve gives room for up to `size` bytes of `fd` in the journal, the
  // caller reads the old bytes straight into it, and Seal(n) makes the
  // first n of them a record for `offset` (until then the journal ends
  // before the room).  kNotJournaled when nothing is attached or the file
  // is not one of the table's (the caller keeps the bytes itself);
  // kFailed when the journal could not grow.  *at is where the bytes lie
  // in the journal, for Stored.  Nothing else may be appended between
  // Reserve and Seal.
  enum class RoomResult { kReserved, kNotJournaled, kFailed };
  // Whether old bytes of `fd` go to the journal file.
  [[nodiscard]] bool Journals(int fd) const { return journalFd_ >= 0 && TagOf(fd) >= 0; }
  [[nodiscard]] RoomResult Reserve(int fd, std::size_t size, std::span<std::byte>* room,
                                   std::int64_t* at);
  [[nodiscard]] bool Seal(std::int64_t offset, std::size_t count);
  // The `count` bytes a sealed record holds at `at` of the journal of this
  // statement.
  [[nodiscard]] std::span<const std::byte> Stored(std::int64_t at, std::size_t count) const;

  // The statement's writes are all in the files: syncs them if asked, ends
  // the journal (clears its magic) and forgets the statement.  False when
  // that failed (the journal stays live and the next open rolls the
  // statement back).
  [[nodiscard]] bool Commit();
  // The files were put back some other way (the statement was undone from
  // memory): cuts the journal as Commit does, without syncing the files.
  [[nodiscard]] bool Invalidate();
  // Forgets the statement, leaving the journal as it is.
  void Detach();

 private:
  [[nodiscard]] bool Append(int fd, int kind, std::int64_t value, std::span<const std::byte> bytes);
  // The tag of `fd`, -1 when it is not one of the table's files.
  int TagOf(int fd) const;
  // Room for a record of `size` bytes at the end of the journal: the head
  // goes at *begin, the bytes right after it.  Empty when the journal
  // could not grow.
  std::span<std::byte> Room(std::size_t size, std::size_t* begin);
  // Completes the record whose head lies at `begin`.
  [[nodiscard]] bool Complete(std::span<std::byte> map, std::size_t begin, int tag, int kind,
                              std::int64_t value, std::span<const std::byte> bytes);
  [[nodiscard]] bool Cut(bool syncFiles);

  int journalFd_ = -1;
  bool sync_ = false;
  std::uint64_t nonce_ = 0;
  std::int64_t end_ = 0;                   // bytes of the journal written this statement
  std::vector<std::pair<int, int>> tags_;  // (fd, tag)
  std::vector<int> written_;               // tags of files this statement wrote
  int reservedTag_ = -1;                   // the file of the room Reserve gave
  std::int64_t lastAt_ = -1;
};

// True when the journal file open as `fd` is live (begins with the magic).
[[nodiscard]] bool JournalIsLive(int fd);

// Rolls a table back from its live journal open as `journalFd`: writes every
// kept piece back, in order, and cuts every file to its recorded length,
// then ends the journal and cuts it to its header.  `openFile(tag)` opens the table's file `tag`
// for reading and writing (a descriptor, or -1 when it does not exist; the caller of
// RollBackJournal closes nothing: each descriptor is closed here).  With `sync`, the files are
// synced before the journal is cut. Returns true when the table is whole again (also when the
// journal was empty or held no valid record), false when a write failed (the journal is then left
// live).
[[nodiscard]] bool RollBackJournal(int journalFd, const std::function<int(int tag)>& openFile,
                                   bool sync);

}  // namespace velm
