// The POSIX implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/env.h"
#include "common/lease_signal.h"

namespace velm {
namespace {

// Writes all of `buf` with `write(data, size, done)`, one system call after
// another, until everything is stored or a call stores nothing; a call cut
// off by a signal is repeated.  Returns the count stored, or -1 when the
// first call failed.
template <typename WriteCall>
std::int64_t WriteAll(std::span<const std::byte> buf, WriteCall write) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = write(buf.data() + done, buf.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

// A path holding a zero byte would reach the system cut short at it, naming
// another file; such a path names no file at all.
bool IsPath(const std::string& path) {
  if (path.find('\0') == std::string::npos) return true;
  errno = ENOENT;
  return false;
}

FileState StateOf(const struct stat& st) {
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  FileState state;
  state.device = static_cast<std::uint64_t>(st.st_dev);
  state.inode = static_cast<std::uint64_t>(st.st_ino);
  state.size = static_cast<std::int64_t>(st.st_size);
  state.modifiedNs =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
  state.changedNs =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNsPerSecond + st.st_ctim.tv_nsec;
  return state;
}

// The kinds of notice and the inotify events that carry them.
struct NoticeEventBit {
  std::uint32_t kind;
  std::uint32_t event;
};
constexpr NoticeEventBit kNoticeEvents[] = {
    {kNoticeModified, IN_MODIFY},      {kNoticeAttributes, IN_ATTRIB},
    {kNoticeMovedSelf, IN_MOVE_SELF},  {kNoticeDeletedSelf, IN_DELETE_SELF},
    {kNoticeCreated, IN_CREATE},       {kNoticeDeleted, IN_DELETE},
    {kNoticeMovedFrom, IN_MOVED_FROM}, {kNoticeMovedTo, IN_MOVED_TO},
    {kNoticeOverflow, IN_Q_OVERFLOW},  {kNoticeEnded, IN_IGNORED | IN_UNMOUNT},
};

std::uint32_t EventsOf(std::uint32_t kinds) {
  std::uint32_t events = 0;
  for (const NoticeEventBit& bit : kNoticeEvents) {
    if (kinds & bit.kind) events |= bit.event;
  }
  return events;
}

std::uint32_t KindsOf(std::uint32_t events) {
  std::uint32_t kinds = 0;
  for (const NoticeEventBit& bit : kNoticeEvents) {
    if (events & bit.event) kinds |= bit.kind;
  }
  return kinds;
}

// File systems whose every change is made by this machine's kernel, so that
// a watch sees it.  Network, FUSE and stacked file systems are not among
// them: a change made by another machine, a user-space server or through a
// lower layer would go unseen.
bool IsLocalType(const struct statfs& fs) {
  constexpr unsigned long kLocal[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                      TMPFS_MAGIC, F2FS_SUPER_MAGIC};
  const auto type = static_cast<unsigned long>(fs.f_type);
  return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

class PosixEnvImpl final : public Env {
 public:
  int Open(const std::string& path, unsigned flags) override {
    if (!IsPath(path)) return -1;
    int f = (flags & kOpenReadWrite) ? O_RDWR : O_RDONLY;
    if (flags & kOpenCreate) f |= O_CREAT;
    if (flags & kOpenTruncate) f |= O_TRUNC;
    if (flags & kOpenExclusive) f |= O_EXCL;
    int fd;
    do {
      fd = ::open(path.c_str(), f | O_CLOEXEC, (flags & kOpenPrivate) ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  // A regular file delivers every byte up to its end in one call, so a
  // short count means the end of the file and is not asked again; only a
  // call cut off by a signal before any byte is repeated.
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    return WriteAll(buf, [fd](const std::byte* data, std::size_t size, std::size_t) {
      return ::write(fd, data, size);
    });
  }

  std::int64_t ReadAt(int fd, std::int64_t offset, std::span<std::byte> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  std::int64_t WriteAt(int fd, std::int64_t offset, std::span<const std::byte> buf) override {
    return WriteAll(buf, [fd, offset](const std::byte* data, std::size_t size, std::size_t done) {
      return ::pwrite(fd, data, size, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
  }

  std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) override {
    int whence = from == SeekFrom::kBegin     ? SEEK_SET
                 : from == SeekFrom::kCurrent ? SEEK_CUR
                                              : SEEK_END;
    return ::lseek(fd, offset, whence);
  }

  std::int64_t Length(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
  }

  bool Truncate(int fd, std::int64_t length) override {
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  bool Sync(int fd) override {
    for (;;) {
      if (::fdatasync(fd) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  int Close(int fd) override {
    ForgetDescriptor(fd);
    return ::close(fd);
  }

  bool StatPath(const std::string& path, FileState* out) override {
    struct stat st;
    if (!IsPath(path) || ::stat(path.c_str(), &st) != 0) return false;
    *out = StateOf(st);
    return true;
  }

  bool StatFile(int fd, FileState* out) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    *out = StateOf(st);
    return true;
  }

  bool Remove(const std::string& path) override {
    return IsPath(path) && ::unlink(path.c_str()) == 0;
  }

  bool Rename(const std::string& from, const std::string& to) override {
    return IsPath(from) && IsPath(to) && ::rename(from.c_str(), to.c_str()) == 0;
  }

  bool Exists(const std::string& path) override {
    if (!IsPath(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  // A run asks before nearly every change statement.  An answer of at least
  // kPlentifulBytes is given again for kFreeSpaceKept without asking: no
  // statement grows its files by that much in that time, and a disk filled
  // by another program meanwhile still fails the write itself, which the
  // statement reports and undoes.  A smaller answer is never reused, so a
  // nearly full disk is measured before every growth.
  bool FreeSpace(DiskSpace* out) override {
    const auto now = std::chrono::steady_clock::now();
    if (freeSpaceKept_ && now - freeSpaceTaken_ < kFreeSpaceKept) {
      *out = freeSpace_;
      return true;
    }
    freeSpaceKept_ = false;
    struct statvfs vfs;
    if (::statvfs(".", &vfs) != 0) return false;
    // One cluster = one fragment; a sector is the fragment size itself.
    out->bytesPerSector = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    out->sectorsPerCluster = 1;
    out->freeClusters = vfs.f_bavail;
    if (out->bytesPerSector != 0 && out->freeClusters >= kPlentifulBytes / out->bytesPerSector) {
      freeSpace_ = *out;
      freeSpaceTaken_ = now;
      freeSpaceKept_ = true;
    }
    return true;
  }

  bool UniqueName(std::string* name) override {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (name->size() < 6 || name->compare(name->size() - 6, 6, "XXXXXX") != 0) return false;
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
    std::string candidate = *name;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      for (std::size_t i = candidate.size() - 6; i < candidate.size(); ++i) {
        candidate[i] = kChars[pick(gen)];
      }
      if (!Exists(candidate)) {
        *name = candidate;
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> FindFiles(const std::string& directory,
                                     const std::string& pattern) override {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return names;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0) names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
  }

  int NoticeOpen() override { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

  int NoticeWatch(int notice, const std::string& path, std::uint32_t kinds,
                  bool directory) override {
    if (!IsPath(path)) return -1;
    std::uint32_t mask = EventsOf(kinds) | IN_DONT_FOLLOW;
    if (directory) mask |= IN_ONLYDIR;
    return ::inotify_add_watch(notice, path.c_str(), mask);
  }

  bool NoticeUnwatch(int notice, int watch) override {
    return ::inotify_rm_watch(notice, watch) == 0;
  }

  // Notices taken from the queue but not handed over (no memory for them,
  // a failed read) would be lost: the next read then reports a broken
  // lease, which makes every watched table be read afresh.
  bool NoticeRead(int notice, std::vector<Notice>* out) override {
    BeginNoticeRead();
    try {
      if (ReadNotices(notice, out)) return true;
    } catch (...) {
      MarkNoticesLost();
      throw;
    }
    MarkNoticesLost();
    return false;
  }
  bool NoticeLease(int /*notice*/, int fd) override { return LeaseFile(fd); }
  void NoticeUnlease(int fd) override { UnleaseFile(fd); }
  bool NoticeSignal(int notice, bool on) override { return SignalNotices(notice, on); }
  bool NoticeQuiet(int notice) override { return NoticesQuiet(notice); }
  void NoticeBeforeWait() override { GiveUpForWait(); }

  bool LocalFile(int fd) override {
    struct statfs fs;
    return ::fstatfs(fd, &fs) == 0 && IsLocalType(fs);
  }

  bool LocalPath(const std::string& path) override {
    struct statfs fs;
    return IsPath(path) && ::statfs(path.c_str(), &fs) == 0 && IsLocalType(fs);
  }

  bool StatEntry(const std::string& path, FileState* out) override {
    struct stat st;
    if (!IsPath(path) || ::lstat(path.c_str(), &st) != 0) return false;
    *out = StateOf(st);
    return true;
  }

  // sigaction keeps the handler installed after each delivery, so every
  // later Ctrl-C reaches it too.  No SA_RESTART: a read of the statement
  // input that is waiting for the terminal returns, and the driver stops.
  void InstallInterrupt(void (*handler)(int)) override {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (::sigaction(SIGINT, &sa, &saved_) == 0) installed_ = true;
  }

  void RestoreInterrupt() override {
    if (installed_) ::sigaction(SIGINT, &saved_, nullptr);
    installed_ = false;
  }

 private:
  // Reads until the queue is seen empty: a read that leaves room for one
  // more event of the longest name took every event there was.
  static bool ReadNotices(int notice, std::vector<Notice>* out) {
    out->reserve(out->size() + 1);
    if (TakeBrokenLeases()) out->push_back({-1, kNoticeLeaseBroken, {}});
    constexpr std::size_t kLongest = sizeof(struct inotify_event) + NAME_MAX + 1;
    alignas(struct inotify_event) std::array<char, 16 * kLongest> buf;
    for (;;) {
      const ssize_t n = ::read(notice, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) return true;
      for (std::size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<std::size_t>(n);) {
        struct inotify_event event;
        std::memcpy(&event, buf.data() + at, sizeof event);
        Notice& notice_out = out->emplace_back();
        notice_out.watch = event.wd;
        notice_out.kinds = KindsOf(event.mask);
        const char* name = buf.data() + at + sizeof event;
        notice_out.name.assign(name, strnlen(name, event.len));
        at += sizeof event + event.len;
      }
      if (static_cast<std::size_t>(n) + kLongest <= buf.size()) return true;
    }
  }

  static constexpr std::uint64_t kPlentifulBytes = std::uint64_t{1} << 30;
  static constexpr std::chrono::milliseconds kFreeSpaceKept{50};

  struct sigaction saved_ {};
  bool installed_ = false;
  bool freeSpaceKept_ = false;
  DiskSpace freeSpace_;
  std::chrono::steady_clock::time_point freeSpaceTaken_;
};

Env*& Current() {
  static Env* current = &PosixEnv();
  return current;
}

}  // namespace

Env& PosixEnv() {
  static PosixEnvImpl env;
  return env;
}

Env& CurrentEnv() { return *Current(); }

ScopedEnv::ScopedEnv(Env* env) : saved_(Current()) { Current() = env; }
ScopedEnv::~ScopedEnv() { Current() = saved_; }

}  // namespace velm
