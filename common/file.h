// File: RAII owner of one descriptor of the Env.  The descriptor is closed
// when the File goes out of scope, so "closed on every path" holds by
// construction.  All I/O goes through CurrentEnv().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "common/env.h"

namespace velm {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Close(); }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`; check is_open() afterwards.
  static File Open(const std::string& path, unsigned flags) {
    return File(CurrentEnv().Open(path, flags));
  }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Gives up ownership: returns the descriptor (or -1) and leaves the File
  // closed without closing the descriptor.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Returns the close status; a closed File stays closed.
  int Close() {
    if (fd_ < 0) return 0;
    return CurrentEnv().Close(std::exchange(fd_, -1));
  }

  [[nodiscard]] std::int64_t Read(std::span<std::byte> buf) const {
    return CurrentEnv().Read(fd_, buf);
  }
  [[nodiscard]] std::int64_t Write(std::span<const std::byte> buf) const {
    return CurrentEnv().Write(fd_, buf);
  }
  [[nodiscard]] std::int64_t Seek(std::int64_t offset, SeekFrom from = SeekFrom::kBegin) const {
    return CurrentEnv().Seek(fd_, offset, from);
  }
  [[nodiscard]] std::int64_t Length() const { return CurrentEnv().Length(fd_); }

  // True when all of `buf` was read / written at `offset`.
  [[nodiscard]] bool ReadAt(std::int64_t offset, std::span<std::byte> buf) const {
    return CurrentEnv().ReadAt(fd_, offset, buf) == static_cast<std::int64_t>(buf.size());
  }
  [[nodiscard]] bool WriteAt(std::int64_t offset, std::span<const std::byte> buf) const {
    return CurrentEnv().WriteAt(fd_, offset, buf) == static_cast<std::int64_t>(buf.size());
  }

 private:
  int fd_ = -1;
};

}  // namespace velm
