#include "common/run_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/disk_journal.h"
#include "common/env.h"

namespace velm {
namespace {

std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  timespec pause{0, static_cast<long>(ms) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The table's lock is byte 0 of the lock file.  A run waiting for it holds
// a shared lock on byte 1 meanwhile, which tells the holder that somebody
// waits.
constexpr off_t kTableByte = 0;
constexpr off_t kWaiterByte = 1;

bool SetLock(int fd, short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// One attempt at the lock; true when it is held now.
bool TryLock(int fd, LockMode mode) {
  return SetLock(fd, mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK, kTableByte);
}

// True when another process waits for the lock of `fd`'s file.
bool SomebodyWaits(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kWaiterByte;
  probe.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// The change stamp of the lock file open as `fd` (0 when the file is too
// short to hold one); false when it cannot be read.  The lock file's locks
// and stamp are this layer's own business, done with the system directly
// like the locks themselves.
bool ReadChangeStamp(int fd, std::uint64_t* stamp) {
  unsigned char bytes[8] = {};
  ssize_t got;
  do {
    got = ::pread(fd, bytes, sizeof bytes, kChangeStampOffset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  *stamp = got == static_cast<ssize_t>(sizeof bytes) ? value : 0;
  return true;
}

bool WriteChangeStamp(int fd, std::uint64_t stamp) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(stamp >> (8 * i));
  ssize_t put;
  do {
    put = ::pwrite(fd, bytes, sizeof bytes, kChangeStampOffset);
  } while (put < 0 && errno == EINTR);
  return put == static_cast<ssize_t>(sizeof bytes);
}

// The stamp after `stamp`, never 0.  A lock file without one (made anew,
// after a DROP TABLE say) starts from a value drawn from the clock and the
// process, not from the file: a table of the same name that a run kept
// before must not show a stamp it saw.
std::uint64_t NextChangeStamp(std::uint64_t stamp) {
  if (stamp == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    stamp = (static_cast<std::uint64_t>(now.tv_sec) << 32) ^
            static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
            static_cast<std::uint64_t>(::getpid()) << 20;
  }
  return stamp + 1 != 0 ? stamp + 1 : 1;
}

// True if `path` still names the file open as `fd`.
bool StillNamed(const std::string& path, int fd) {
  struct stat byName {};
  struct stat byFd {};
  return ::stat(path.c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 &&
         byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

}  // namespace

RunLocks::~RunLocks() { ReleaseAll(); }

RunLocks& TheRunLocks() {
  static RunLocks& locks = *new RunLocks;
  return locks;
}

int RunLocks::Descriptor(const std::string& lockPath) const {
  for (const Held& h : locks_) {
    if (h.path == lockPath) return h.fd;
  }
  return -1;
}

void RunLocks::Close(Held& held) {
  if (held.map != nullptr) CurrentEnv().Unmap(held.map, held.mapBytes);
  held.map = nullptr;
  ::close(held.fd);  // closing the description gives its lock up
}

void RunLocks::BeforeRelease() const {
  if (releaseListener_ != nullptr) releaseListener_();
}

void RunLocks::Drop(const Held& held) {
  BeforeRelease();
  const auto at = locks_.begin() + (&held - locks_.data());
  Close(*at);
  locks_.erase(at);
  if (locks_.empty()) heldSinceMs_ = -1;
}

bool RunLocks::Bump(Held& held) {
  const std::uint64_t next = NextChangeStamp(held.stampKnown ? held.stamp : 0);
  if (!WriteChangeStamp(held.fd, next)) return false;
  held.stamp = next;
  return true;
}

void RunLocks::Tell(const Held& held, bool fresh, LockHold* hold) {
  if (hold == nullptr) return;
  hold->fd = held.fd;
  hold->id = held.hold;
  hold->fresh = fresh;
  hold->stampKnown = held.stampKnown;
  hold->stampFound = held.stampFound;
  hold->stamp = held.stamp;
}

std::span<std::byte> RunLocks::JournalMap(int fd, std::size_t bytes) {
  for (Held& h : locks_) {
    if (h.fd != fd) continue;
    if (h.map != nullptr && h.mapBytes >= bytes) return {h.map, h.mapBytes};
    std::size_t size = h.mapBytes != 0 ? h.mapBytes : kJournalMapBytes;
    while (size < bytes) size *= 2;
    Env& env = CurrentEnv();
    const std::int64_t length = env.Length(fd);
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < size &&
        !env.Truncate(fd, static_cast<std::int64_t>(size))) {
      return {};
    }
    std::byte* map = env.MapShared(fd, size);
    if (map == nullptr) return {};
    if (h.map != nullptr) env.Unmap(h.map, h.mapBytes);
    h.map = map;
    h.mapBytes = size;
    return {h.map, h.mapBytes};
  }
  return {};
}

void RunLocks::ReleaseEarlierStatements() {
  if (std::all_of(locks_.begin(), locks_.end(), [](const Held& h) { return h.thisStatement; })) {
    return;
  }
  BeforeRelease();
  std::erase_if(locks_, [](Held& h) {
    if (h.thisStatement) return false;
    Close(h);
    return true;
  });
  if (locks_.empty()) heldSinceMs_ = -1;
}

Status RunLocks::Acquire(const std::string& lockPath, LockMode mode, int waitMs, bool create,
                         LockHold* hold) {
  const std::int64_t start = NowMs();
  if (hold != nullptr) *hold = LockHold{};
  // The lock held under this very name: no system call at all.  (Only a
  // program that takes no lock could have replaced the file meanwhile.)
  for (Held& h : locks_) {
    if (h.path == lockPath && (h.mode == LockMode::kExclusive || mode == LockMode::kShared)) {
      h.thisStatement = true;
      Tell(h, false, hold);
      return status::kOk;
    }
  }
  for (;;) {
    int fd = ::open(lockPath.c_str(), (create ? O_CREAT : 0) | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && mode == LockMode::kShared) fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return status::kOk;  // no lock file can be had: nobody writes here
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return status::kOk;
    }
    Held* held = nullptr;
    for (Held& h : locks_) {
      if (h.device == st.st_dev && h.inode == st.st_ino) held = &h;
    }
    if (held != nullptr) {
      const bool keptOnly = !held->thisStatement;
      if (held->mode == LockMode::kExclusive || mode == LockMode::kShared) {
        ::close(fd);
        held->thisStatement = true;
        Tell(*held, false, hold);
        return status::kOk;
      }
      if (keptOnly) {
        // A shared lock kept from an earlier statement is let go rather than
        // raised: two runs each raising a kept shared lock would wait on
        // each other.  The table is taken afresh on the new descriptor.
        Drop(*held);
        held = nullptr;
      } else {
        ::close(fd);
        held->thisStatement = true;
        fd = held->fd;
      }
    }
    bool locked = TryLock(fd, mode);
    if (!locked) {
      // Locks kept from earlier statements go before any wait: the other run
      // may be waiting for one of them.
      ReleaseEarlierStatements();
      held = nullptr;
      for (Held& h : locks_) {
        if (h.fd == fd) held = &h;
      }
      const bool announced = SetLock(fd, F_RDLCK, kWaiterByte);
      while (!(locked = TryLock(fd, mode)) && NowMs() - start < waitMs) SleepMs(1);
      if (announced) (void)SetLock(fd, F_UNLCK, kWaiterByte);
    }
    if (!locked) {
      if (held == nullptr) ::close(fd);
      return status::kTableBusy;
    }
    if (held != nullptr) {  // a shared lock of this statement, raised
      held->mode = mode;
      if (!Bump(*held)) {
        Drop(*held);
        return status::kOpenFailed;
      }
      Tell(*held, false, hold);
      return status::kOk;
    }
    if (!StillNamed(lockPath, fd)) {  // removed or replaced while we waited
      ::close(fd);
      continue;
    }
    Held fresh{lockPath,
               static_cast<std::uint64_t>(st.st_dev),
               static_cast<std::uint64_t>(st.st_ino),
               fd,
               mode,
               true};
    fresh.hold = ++lastHold_;
    fresh.stampKnown = ReadChangeStamp(fd, &fresh.stampFound);
    fresh.stamp = fresh.stampFound;
    locks_.push_back(std::move(fresh));
    if (heldSinceMs_ < 0) heldSinceMs_ = NowMs();
    Held& taken = locks_.back();
    if (mode == LockMode::kExclusive && !Bump(taken)) {
      Drop(taken);
      return status::kOpenFailed;
    }
    Tell(taken, true, hold);
    return status::kOk;
  }
}

void RunLocks::EndStatement() {
  for (Held& h : locks_) h.thisStatement = false;
  if (heldSinceMs_ < 0) return;
  const std::int64_t now = NowMs();
  if (now - heldSinceMs_ < kLockHoldMs) return;
  // Held for a while: look whether another run waits for one of the tables.
  bool waited = false;
  for (const Held& h : locks_) waited = waited || SomebodyWaits(h.fd);
  if (!waited) {
    heldSinceMs_ = now;
    return;
  }
  ReleaseAll();
  // The waiting run polls every millisecond: this pause lets it in before
  // the next statement takes the lock again.
  SleepMs(2);
}

void RunLocks::ReleaseAll() {
  if (locks_.empty()) return;
  BeforeRelease();
  for (Held& h : locks_) Close(h);
  locks_.clear();
  heldSinceMs_ = -1;
}

}  // namespace velm
