// RunLocks: the advisory locks this process holds on tables, so that two
// runs sharing a table serialise their statements instead of interleaving
// them.
//
// A table's lock is an open-file-description lock (F_OFD_SETLK) on its
// lock file, "<table>.jnl" (the file its statement journal uses as well):
// shared for a statement that only reads the table, exclusive for one that
// changes it.  One descriptor per lock file (by device and inode), whatever
// name it was reached by.
//
// Contract:
//  - Acquire waits up to the given time for a lock another process holds,
//    polling every millisecond, and gives kTableBusy when it runs out; it
//    never waits while it holds locks of an earlier statement (they are
//    given up first, so two runs cannot wait on each other for ever).
//  - A lock is kept after its statement (EndStatement) so that statements
//    that follow at once do not pay for it again, but never for long while
//    another run waits: a waiting run marks itself on the lock file (a
//    shared lock on its second byte; the table's lock is its first byte),
//    and EndStatement, once the locks have been held for kLockHoldMs, looks
//    for such a mark and then gives every lock up and pauses briefly so
//    that the waiting run gets the table.
//    ReleaseAll gives them up at once (before the run waits for input,
//    before it stops, at its end).
//  - The release listener, if one is set, is called before any lock is
//    given up, while nobody else can have changed the tables yet: the table
//    cache records there the state of the files it wrote under the locks.
//  - A lock file that cannot be created or opened (a read-only directory)
//    gives a table without a lock: nobody can write there either.
//  - After a lock is taken, the name must still lead to the locked file (a
//    DROP TABLE of another run may have removed it meanwhile); otherwise
//    the lock is taken again on the file the name leads to now.
//  - Each time a lock is taken afresh (not kept from before) begins a new
//    hold of it, named by a number never used before in this process; the
//    hold lasts until the lock is given up.  While one hold lasts, no other
//    run of ours can change the table.
//  - The lock file carries the table's change stamp (disk_journal.h).  A
//    fresh hold reads it; when a hold becomes exclusive (a fresh exclusive
//    lock, or a shared one of this statement raised), the stamp is set to
//    its next value before anything else happens under the lock, so that
//    whoever saw the old stamp can tell that the table may have changed.
//    Once per hold is enough: nobody else sees the table before the hold
//    ends.
// Single-threaded; the state lives in one object, TheRunLocks().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"

namespace velm {

enum class LockMode { kShared, kExclusive };

// What Acquire tells of the hold of a lock it gave.
struct LockHold {
  int fd = -1;                   // the lock file; -1 when the table goes unlocked
  std::uint64_t id = 0;          // names the hold; 0 when the table goes unlocked
  bool fresh = false;            // the hold began with this Acquire
  bool stampKnown = false;       // the stamp could be read when the hold began
  std::uint64_t stampFound = 0;  // the change stamp when the hold began
  std::uint64_t stamp = 0;       // the change stamp now (after this hold's own)
};

// The first mapping of a journal; it doubles as a statement needs more.
inline constexpr std::size_t kJournalMapBytes = std::size_t{64} << 10;

// How long locks are held before a statement's end looks for a waiting run.
inline constexpr int kLockHoldMs = 50;

class RunLocks {
 public:
  RunLocks() = default;
  RunLocks(const RunLocks&) = delete;
  RunLocks& operator=(const RunLocks&) = delete;
  ~RunLocks();

  // Takes (or keeps, or raises to exclusive) the lock of the file at
  // `lockPath` in `mode`, waiting up to `waitMs` for another process.
  // kOk, or kTableBusy when the wait ran out (nothing held then for it).
  // With `create` false, a lock file that does not exist is not made and
  // the table goes unlocked.
  // *hold (if given) tells of the hold; its `fresh` tells whether the lock
  // was taken now rather than held already: only then may another run have
  // changed the table since.  kOpenFailed (nothing held then for it) when
  // the change stamp of a hold that became exclusive cannot be written.
  [[nodiscard]] Status Acquire(const std::string& lockPath, LockMode mode, int waitMs,
                               bool create = true, LockHold* hold = nullptr);

  // The descriptor of the held lock file at `lockPath`, or -1.
  [[nodiscard]] int Descriptor(const std::string& lockPath) const;

  // The held lock file open as `fd`, mapped shared into memory and at least
  // `bytes` long (the file is lengthened as needed), for the statement
  // journal: what is stored there is in the file at once, without a system
  // call, and no kill can lose it.  The mapping lasts until the lock is
  // given up (only a holder of a table's exclusive lock changes the length
  // of its lock file, and nobody maps it without the lock).  Empty when
  // the file cannot be lengthened or mapped.
  [[nodiscard]] std::span<std::byte> JournalMap(int fd, std::size_t bytes);

  // The statement is over: the locks taken so far belong to it no more.
  // Gives them all up when they have been held for kLockHoldMs.
  void EndStatement();

  // Gives every lock up and closes the lock files.
  void ReleaseAll();

  [[nodiscard]] std::size_t held() const { return locks_.size(); }

  // Sets the function called before locks are given up (nullptr: none).
  void SetReleaseListener(void (*listener)()) { releaseListener_ = listener; }

 private:
  struct Held {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int fd = -1;
    LockMode mode = LockMode::kShared;
    bool thisStatement = false;
    std::byte* map = nullptr;  // JournalMap's mapping, or nullptr
    std::size_t mapBytes = 0;
    std::uint64_t hold = 0;
    bool stampKnown = false;
    std::uint64_t stampFound = 0;
    std::uint64_t stamp = 0;
  };
  static void Close(Held& held);
  void ReleaseEarlierStatements();
  void Drop(const Held& held);
  void BeforeRelease() const;
  // The hold of `held` became exclusive: its next change stamp is written.
  [[nodiscard]] static bool Bump(Held& held);
  static void Tell(const Held& held, bool fresh, LockHold* hold);

  std::vector<Held> locks_;
  std::int64_t heldSinceMs_ = -1;  // when the oldest held lock was taken
  std::uint64_t lastHold_ = 0;
  void (*releaseListener_)() = nullptr;
};

RunLocks& TheRunLocks();

}  // namespace velm
