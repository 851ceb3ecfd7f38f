// The POSIX implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "common/env.h"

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

  int Close(int fd) override { return ::close(fd); }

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

  bool Discard(int fd, std::int64_t offset, std::int64_t length) override {
    for (;;) {
      if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length)) == 0) {
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  std::byte* MapShared(int fd, std::size_t bytes) override {
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<std::byte*>(map);
  }

  // msync works on whole pages: the range is widened to the pages it
  // touches.
  bool SyncMapped(int /*fd*/, std::byte* map, std::size_t offset, std::size_t length) override {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(map + offset);
    const auto start = first & ~(page - 1);
    return ::msync(reinterpret_cast<void*>(start), first + length - start, MS_SYNC) == 0;
  }

  void Unmap(std::byte* map, std::size_t bytes) override { ::munmap(map, bytes); }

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
