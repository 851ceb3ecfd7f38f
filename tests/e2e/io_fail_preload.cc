// Preloaded into VELMSQL by the I/O-failure sweep and the full-disk test.  It
// watches the descriptors of table files (names ending in ".scm", ".dat",
// ".bmp" or ".ix" and a digit, and the ".scm.new" image that replaces a
// schema file) and, driven by the environment:
//
//  VELM_IO_FAIL=KIND:N   makes the N-th call of KIND on table files fail
//                        with EIO, KIND one of open, read, write, close,
//                        size (read and write include pread and pwrite;
//                        size is fstat, the length of an open file; a
//                        failing close still releases the descriptor);
//  VELM_IO_FREE_CLUSTERS=C
//                        gives table files a disk of C free 1024-byte
//                        clusters: statvfs reports them, and a write that
//                        would need more clusters than are left stores what
//                        fits and then fails with ENOSPC;
//  VELM_IO_REPORT=PATH   writes at exit "calls KIND COUNT", "injected 0|1"
//                        and "open-at-exit COUNT" (table-file descriptors
//                        never closed) to PATH.
//
// The product keeps no test hook: everything here sits between it and the C
// library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

namespace {

enum Kind { kOpen, kRead, kWrite, kClose, kSize, kKinds };
constexpr const char* kKindNames[kKinds] = {"open", "read", "write", "close", "size"};
constexpr long long kClusterBytes = 1024;

struct Sweep {
  int failKind = -1;
  long failAt = 0;
  long calls[kKinds] = {};
  bool injected = false;
  long long freeClusters = -1;  // -1: the real disk
  const char* report = nullptr;
  std::set<int>* tracked = nullptr;  // table-file descriptors

  Sweep() {
    tracked = new std::set<int>;
    if (const char* fail = std::getenv("VELM_IO_FAIL")) {
      std::string_view f = fail;
      for (int k = 0; k < kKinds; ++k) {
        std::string_view name = kKindNames[k];
        if (f.size() > name.size() && f.substr(0, name.size()) == name && f[name.size()] == ':') {
          failKind = k;
          failAt = std::atol(fail + name.size() + 1);
        }
      }
    }
    if (const char* c = std::getenv("VELM_IO_FREE_CLUSTERS")) freeClusters = std::atoll(c);
    report = std::getenv("VELM_IO_REPORT");
  }
};

Sweep& S() {
  static Sweep sweep;
  return sweep;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool IsTableFile(const char* path) {
  std::string_view p = path;
  for (std::string_view ending : {".scm", ".scm.new", ".dat", ".bmp"}) {
    if (p.size() >= ending.size() && p.substr(p.size() - ending.size()) == ending) return true;
  }
  return p.size() >= 4 && p.substr(p.size() - 4, 3) == ".ix" && p.back() >= '0' && p.back() <= '9';
}

bool Tracked(int fd) { return S().tracked->count(fd) != 0; }

// Counts a call of `kind` on a table file; true when this one must fail.
bool FailNow(Kind kind) {
  Sweep& s = S();
  ++s.calls[kind];
  if (s.failKind == kind && s.calls[kind] == s.failAt) {
    s.injected = true;
    return true;
  }
  return false;
}

long long Clusters(long long bytes) { return (bytes + kClusterBytes - 1) / kClusterBytes; }

// On the simulated disk: how many of `count` bytes written at `offset` of
// `fd` fit; the clusters they take are used up.
size_t Fitting(int fd, off_t offset, size_t count) {
  Sweep& s = S();
  if (s.freeClusters < 0) return count;
  struct stat st;
  if (Next<int (*)(int, struct stat*)>("fstat")(fd, &st) != 0) return count;
  const long long end = static_cast<long long>(offset) + static_cast<long long>(count);
  const long long need = Clusters(end) - Clusters(st.st_size);
  if (need <= s.freeClusters) {
    if (need > 0) s.freeClusters -= need;
    return count;
  }
  // Up to the end of the last cluster that is still free.
  const long long limit = (Clusters(st.st_size) + s.freeClusters) * kClusterBytes;
  s.freeClusters = 0;
  return limit > offset ? static_cast<size_t>(limit - offset) : 0;
}

// `name` is the C library's function; `at` when it takes a directory first.
int OpenCommon(const char* name, bool at, int dirfd, const char* path, int flags, mode_t mode) {
  const bool table = IsTableFile(path);
  if (table && FailNow(kOpen)) {
    errno = EIO;
    return -1;
  }
  int fd;
  if (!at) {
    fd = Next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
  } else {
    fd = Next<int (*)(int, const char*, int, ...)>(name)(dirfd, path, flags, mode);
  }
  if (table && fd >= 0) S().tracked->insert(fd);
  return fd;
}

mode_t ModeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

ssize_t WriteCommon(int fd, const void* buf, size_t count, off_t offset, bool positioned) {
  if (Tracked(fd)) {
    if (FailNow(kWrite)) {
      errno = EIO;
      return -1;
    }
    const off_t at = positioned ? offset : lseek(fd, 0, SEEK_CUR);
    const size_t fits = Fitting(fd, at, count);
    if (fits < count) {
      if (fits == 0) {
        errno = ENOSPC;
        return -1;
      }
      count = fits;
    }
  }
  return positioned
             ? Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, count, offset)
             : Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, count);
}

__attribute__((destructor)) void WriteReport() {
  Sweep& s = S();
  if (s.report == nullptr) return;
  if (FILE* out = std::fopen(s.report, "w")) {
    for (int k = 0; k < kKinds; ++k) std::fprintf(out, "calls %s %ld\n", kKindNames[k], s.calls[k]);
    std::fprintf(out, "injected %d\nopen-at-exit %zu\n", s.injected ? 1 : 0, s.tracked->size());
    std::fclose(out);
  }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon("open", false, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon("open64", false, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon("openat", true, dirfd, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (Tracked(fd) && FailNow(kRead)) {
    errno = EIO;
    return -1;
  }
  return Next<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (Tracked(fd) && FailNow(kRead)) {
    errno = EIO;
    return -1;
  }
  return Next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, count, offset);
}

ssize_t write(int fd, const void* buf, size_t count) {
  return WriteCommon(fd, buf, count, 0, false);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return WriteCommon(fd, buf, count, offset, true);
}

int close(int fd) {
  const bool table = Tracked(fd);
  if (table) S().tracked->erase(fd);
  const int result = Next<int (*)(int)>("close")(fd);
  if (table && FailNow(kClose)) {
    errno = EIO;
    return -1;
  }
  return result;
}

int fstat(int fd, struct stat* buf) {
  if (Tracked(fd) && FailNow(kSize)) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int, struct stat*)>("fstat")(fd, buf);
}

int statvfs(const char* path, struct statvfs* buf) {
  const int result = Next<int (*)(const char*, struct statvfs*)>("statvfs")(path, buf);
  const long long free = S().freeClusters;
  if (result == 0 && free >= 0) {
    buf->f_bsize = buf->f_frsize = kClusterBytes;
    buf->f_bfree = buf->f_bavail = static_cast<fsblkcnt_t>(free);
  }
  return result;
}

}  // extern "C"
