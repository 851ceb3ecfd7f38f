#include "common/run_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

// One attempt at the lock; true when it is held now.
bool TryLock(int fd, LockMode mode) {
  struct flock lock {};
  lock.l_type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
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

void RunLocks::ReleaseEarlierStatements() {
  std::erase_if(locks_, [](const Held& h) {
    if (h.thisStatement) return false;
    ::close(h.fd);  // closing the description gives its lock up
    return true;
  });
  if (locks_.empty()) heldSinceMs_ = -1;
}

Status RunLocks::Acquire(const std::string& lockPath, LockMode mode, int waitMs, bool create,
                         bool* fresh) {
  const std::int64_t start = NowMs();
  if (fresh != nullptr) *fresh = false;
  // The lock held under this very name: no system call at all.  (Only a
  // program that takes no lock could have replaced the file meanwhile.)
  for (Held& h : locks_) {
    if (h.path == lockPath && (h.mode == LockMode::kExclusive || mode == LockMode::kShared)) {
      h.thisStatement = true;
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
      ::close(fd);
      held->thisStatement = true;
      if (held->mode == LockMode::kExclusive || mode == LockMode::kShared) return status::kOk;
      fd = held->fd;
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
      while (!(locked = TryLock(fd, mode)) && NowMs() - start < waitMs) SleepMs(1);
    }
    if (!locked) {
      if (held == nullptr) ::close(fd);
      return status::kTableBusy;
    }
    if (held != nullptr) {
      held->mode = mode;
      return status::kOk;
    }
    if (!StillNamed(lockPath, fd)) {  // removed or replaced while we waited
      ::close(fd);
      continue;
    }
    if (fresh != nullptr) *fresh = true;
    locks_.push_back(Held{lockPath, static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), fd, mode, true});
    if (heldSinceMs_ < 0) heldSinceMs_ = NowMs();
    return status::kOk;
  }
}

void RunLocks::EndStatement() {
  for (Held& h : locks_) h.thisStatement = false;
  if (heldSinceMs_ >= 0 && NowMs() - heldSinceMs_ >= kLockHoldMs) {
    ReleaseAll();
    // A run waiting for one of the tables polls every millisecond: this
    // pause lets it in before the next statement takes the lock again.
    SleepMs(2);
  }
}

void RunLocks::ReleaseAll() {
  for (const Held& h : locks_) ::close(h.fd);
  locks_.clear();
  heldSinceMs_ = -1;
}

}  // namespace velm
