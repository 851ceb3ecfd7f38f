/*
 * Simulates a power loss by keeping an in-memory copy of what the disk would hold next to the real
 * files. Write, Truncate, Sync and SyncMapped each ask Happens first, which counts the operation
 * and, at the chosen one, freezes both views through CrashNow. Image then mixes the two frozen
 * views file by file, and PutDirectoryImage can lay such a result down in the directory.
 */
#include "tests/support/crash_env.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tests/support/test_env.h"

namespace velm::testing {
namespace {

namespace fs = std::filesystem;

// The name (in the current directory) of the file open as `fd`.
std::string NameOf(int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.filename().string();
}

}  // namespace

DirectoryImage TakeDirectoryImage() {
  DirectoryImage image;
  for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
    if (entry.is_regular_file()) {
      const std::string name = entry.path().filename().string();
      image[name] = ReadFileBytes(name);
    }
  }
  return image;
}

void PutDirectoryImage(const DirectoryImage& image) {
  for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
    if (entry.is_regular_file() && !image.count(entry.path().filename().string())) {
      fs::remove(entry.path());
    }
  }
  for (const auto& [name, bytes] : image) WriteFileBytes(name, bytes);
}

CrashEnv::CrashEnv(long crashAt) : EnvWrapper(&CurrentEnv()), crashAt_(crashAt) {
  durable_ = TakeDirectoryImage();
}

bool CrashEnv::Happens() {
  if (crashed_) return false;
  // The count goes up before the comparison: with crashAt 3, operations 1 and 2 return true and
  // the third crashes. After that the count stands still.
  if (++events_ < crashAt_) return true;
  CrashNow();
  return false;
}

void CrashEnv::CrashNow() {
  if (crashed_) return;
  crashed_ = true;
  durableAtCrash_ = durable_;
  pageCacheAtCrash_ = TakeDirectoryImage();
}

DirectoryImage CrashEnv::Image(
    const std::function<bool(const std::string& name)>& writtenBack) const {
  DirectoryImage image = durableAtCrash_;
  for (const auto& [name, bytes] : pageCacheAtCrash_) {
    if (writtenBack(name)) image[name] = bytes;
  }
  return image;
}

std::int64_t CrashEnv::Write(int fd, std::span<const std::byte> buf) {
  return Happens() ? EnvWrapper::Write(fd, buf) : -1;
}

bool CrashEnv::Truncate(int fd, std::int64_t length) {
  return Happens() && EnvWrapper::Truncate(fd, length);
}

bool CrashEnv::Sync(int fd) {
  if (!Happens()) return false;
  const std::string name = NameOf(fd);
  durable_[name] = ReadFileBytes(name);
  return true;
}

bool CrashEnv::SyncMapped(int fd, std::byte* map, std::size_t offset, std::size_t length) {
  if (!Happens()) return false;
  std::vector<std::uint8_t>& image = durable_[NameOf(fd)];
  // Only grows, so bytes past the synced range stay. A 100-byte image synced at offset 4096 for
  // 4096 bytes becomes 8192 long, with zeros from 100 to 4095.
  image.resize(std::max(image.size(), offset + length));
  std::memcpy(image.data() + offset, map + offset, length);
  return true;
}

}  // namespace velm::testing
