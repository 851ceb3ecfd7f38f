// Env: the platform layer.  Every operating-system service that the programs
// use, other than memory (page_alloc.h) and the console streams, goes through
// the Env installed for the process: file descriptors, deletion, free disk
// space, unique temporary names, the wildcard directory search, the console
// interrupt, and the shared mapping of a table's lock file that holds its
// statement journal.
//
// Tests replace the Env (ScopedEnv) with an EnvWrapper subclass that
// overrides one service to inject a fault: a full disk, a short write, a
// failed open.  Production code always calls CurrentEnv().
//
// Offsets and lengths are 64-bit.  Operations that report failure return -1
// (descriptors, counts) or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velm {

enum OpenFlags : unsigned {
  kOpenRead = 0,       // read only
  kOpenReadWrite = 1,  // read and write
  kOpenCreate = 2,     // create if missing
  kOpenTruncate = 4,   // cut to zero length
  kOpenExclusive = 8,  // with kOpenCreate: fail if the file exists
  kOpenPrivate = 16,   // with kOpenCreate: a new file gets mode 0600
};

enum class SeekFrom { kBegin, kCurrent, kEnd };

// What tells one state of a file from another: the file itself (device and
// inode) and its size, modification and change times to the nanosecond.
// Any write to the file, by this process or another, sets the times anew;
// where the file system keeps coarse times (a clock tick of some
// milliseconds), a write within the tick of the last one may leave them as
// they were.
struct FileState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  bool SameFile(const FileState& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileState&) const = default;
};

// What the free-space test needs to know about a file system.
struct DiskSpace {
  std::uint64_t bytesPerSector = 0;
  std::uint64_t sectorsPerCluster = 0;
  std::uint64_t freeClusters = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Files.  Open returns a descriptor >= 0 or -1.  Files are created with
  // mode 0666 (less the umask), or 0600 with kOpenPrivate.
  [[nodiscard]] virtual int Open(const std::string& path, unsigned flags) = 0;
  // Reads/writes up to buf.size() bytes at the current offset; returns the
  // count transferred (which may be short) or -1.
  [[nodiscard]] virtual std::int64_t Read(int fd, std::span<std::byte> buf) = 0;
  [[nodiscard]] virtual std::int64_t Write(int fd, std::span<const std::byte> buf) = 0;
  // Returns the new offset or -1.
  [[nodiscard]] virtual std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) = 0;
  // Positioned transfers: as Seek to `offset` followed by Read/Write, and
  // defined that way here; the POSIX Env does each in one system call.
  [[nodiscard]] virtual std::int64_t ReadAt(int fd, std::int64_t offset, std::span<std::byte> buf) {
    return Seek(fd, offset, SeekFrom::kBegin) == offset ? Read(fd, buf) : -1;
  }
  [[nodiscard]] virtual std::int64_t WriteAt(int fd, std::int64_t offset,
                                             std::span<const std::byte> buf) {
    return Seek(fd, offset, SeekFrom::kBegin) == offset ? Write(fd, buf) : -1;
  }
  // Returns the file's length or -1.
  [[nodiscard]] virtual std::int64_t Length(int fd) = 0;
  // Cuts the file (or extends it with zero bytes) to `length` bytes; false on
  // failure.
  [[nodiscard]] virtual bool Truncate(int fd, std::int64_t length) = 0;
  // Makes what was written to `fd` durable (fdatasync).
  [[nodiscard]] virtual bool Sync(int fd) = 0;
  virtual int Close(int fd) = 0;
  // True while the bytes of `fd` are held in this process's memory: every
  // read of it returns what this process last wrote there, whatever other
  // programs do to the file meanwhile.
  [[nodiscard]] virtual bool HoldsInMemory(int /*fd*/) const { return false; }
  // The state of the file a path names (a symbolic link is followed) or of
  // an open descriptor.  False when there is no such file.
  [[nodiscard]] virtual bool StatPath(const std::string& path, FileState* out) = 0;
  [[nodiscard]] virtual bool StatFile(int fd, FileState* out) = 0;
  // Deletes a file by name; returns false if it could not be deleted.
  virtual bool Remove(const std::string& path) = 0;
  // Gives the file `from` the name `to` in one step, replacing any file of
  // that name: a reader finds either the old file or the new one whole.
  // Returns false if it could not be renamed (nothing changed then).
  [[nodiscard]] virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // True if a file or directory of that name exists.
  [[nodiscard]] virtual bool Exists(const std::string& path) = 0;

  // Free space of the file system that holds the current directory.  A
  // plentiful answer may be one given a moment ago.
  [[nodiscard]] virtual bool FreeSpace(DiskSpace* out) = 0;

  // Replaces the last six characters of `name`, which must be "XXXXXX", so
  // that no file of the resulting name exists.  False if no name is left.
  [[nodiscard]] virtual bool UniqueName(std::string* name) = 0;

  // The names (without directory) of the entries of `directory` whose name
  // matches the shell wildcard `pattern` (*, ?, [...]), in the order the
  // directory lists them.  An empty directory means the current one.
  [[nodiscard]] virtual std::vector<std::string> FindFiles(const std::string& directory,
                                                           const std::string& pattern) = 0;

  // Shared mappings.  MapShared maps the first `bytes` bytes of the file
  // open as `fd` for reading and writing, shared: what is stored there is in
  // the file (the system's page cache) at once, visible to every other
  // process, without a system call, and a killed process cannot lose it.
  // nullptr on failure.  REQUIRES: the file is at least `bytes` long (a
  // store beyond its end would fault).  SyncMapped makes the `length` bytes
  // at `offset` of such a mapping of `fd`, at `map`, durable (msync), as
  // Sync does for written bytes.  Unmap ends a mapping.
  [[nodiscard]] virtual std::byte* MapShared(int fd, std::size_t bytes) = 0;
  [[nodiscard]] virtual bool SyncMapped(int fd, std::byte* map, std::size_t offset,
                                        std::size_t length) = 0;
  virtual void Unmap(std::byte* map, std::size_t bytes) = 0;

  // Gives back the storage of `length` bytes at `offset` of the file: they
  // read as zeros afterwards and the file keeps its length.  False when the
  // file system cannot do it (nothing changed then): the caller writes the
  // zeros itself.
  [[nodiscard]] virtual bool Discard(int /*fd*/, std::int64_t /*offset*/, std::int64_t /*length*/) {
    return false;
  }

  // Console interrupt (Ctrl-C).  Installs `handler`, which stays in force
  // for every later interrupt until RestoreInterrupt puts back the handler
  // that was in force before.  The handler may run at any moment.
  virtual void InstallInterrupt(void (*handler)(int)) = 0;
  virtual void RestoreInterrupt() = 0;
};

// The Env of the process: the POSIX one unless a test installed another.
Env& CurrentEnv();
Env& PosixEnv();

// Installs `env` as CurrentEnv() for the lifetime of this object.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* saved_;
};

// Forwards every call to a target Env; tests derive from it and override
// the one service they want to break.  ReadAt/WriteAt are not forwarded: they
// stay Seek plus Read/Write through this object, so an overridden Read or
// Write sees every transfer.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target = &PosixEnv()) : target_(target) {}
  Env* target() const { return target_; }

  int Open(const std::string& path, unsigned flags) override { return target_->Open(path, flags); }
  std::int64_t Read(int fd, std::span<std::byte> buf) override { return target_->Read(fd, buf); }
  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    return target_->Write(fd, buf);
  }
  std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) override {
    return target_->Seek(fd, offset, from);
  }
  std::int64_t Length(int fd) override { return target_->Length(fd); }
  bool Truncate(int fd, std::int64_t length) override { return target_->Truncate(fd, length); }
  bool Sync(int fd) override { return target_->Sync(fd); }
  int Close(int fd) override { return target_->Close(fd); }
  bool HoldsInMemory(int fd) const override { return target_->HoldsInMemory(fd); }
  bool StatPath(const std::string& path, FileState* out) override {
    return target_->StatPath(path, out);
  }
  bool StatFile(int fd, FileState* out) override { return target_->StatFile(fd, out); }
  bool Remove(const std::string& path) override { return target_->Remove(path); }
  bool Rename(const std::string& from, const std::string& to) override {
    return target_->Rename(from, to);
  }
  bool Exists(const std::string& path) override { return target_->Exists(path); }
  bool FreeSpace(DiskSpace* out) override { return target_->FreeSpace(out); }
  bool UniqueName(std::string* name) override { return target_->UniqueName(name); }
  std::vector<std::string> FindFiles(const std::string& directory,
                                     const std::string& pattern) override {
    return target_->FindFiles(directory, pattern);
  }
  std::byte* MapShared(int fd, std::size_t bytes) override { return target_->MapShared(fd, bytes); }
  bool SyncMapped(int fd, std::byte* map, std::size_t offset, std::size_t length) override {
    return target_->SyncMapped(fd, map, offset, length);
  }
  void Unmap(std::byte* map, std::size_t bytes) override { target_->Unmap(map, bytes); }
  bool Discard(int fd, std::int64_t offset, std::int64_t length) override {
    return target_->Discard(fd, offset, length);
  }
  void InstallInterrupt(void (*handler)(int)) override { target_->InstallInterrupt(handler); }
  void RestoreInterrupt() override { target_->RestoreInterrupt(); }

 private:
  Env* target_;
};

}  // namespace velm
