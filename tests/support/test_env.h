// Test helpers shared by the unit tests: fault-injecting Envs and a
// temporary working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/env.h"

namespace velm::testing {

// Makes a fresh temporary directory the current directory for the lifetime
// of the object, and removes it afterwards.  The table locks held are given
// up at both changes of directory.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path saved_;
};

// An Env whose faults are switched on by its fields:
//  - freeBytes >= 0: the disk reports that many free bytes (512-byte
//    sectors, one per cluster); -1 passes the real figure through.
//  - failFreeSpace: the free-space query fails.
//  - writeLimit >= 0: after that many more bytes have been written in
//    total, every write stores only what is left of the limit (a short
//    write), then nothing.
//    With limitOnlyMatching set, only writes to files opened through this
//    Env by a path containing that text count and are cut.
//  - failOpenMatching: opens of paths containing this text fail.
class FaultEnv : public EnvWrapper {
 public:
  std::int64_t freeBytes = -1;
  bool failFreeSpace = false;
  std::int64_t writeLimit = -1;
  std::string limitOnlyMatching;
  std::string failOpenMatching;
  std::int64_t bytesWritten = 0;
  std::vector<int> limitedFds;  // opened by a path that limitOnlyMatching matches

  int Open(const std::string& path, unsigned flags) override;
  std::int64_t Write(int fd, std::span<const std::byte> buf) override;
  bool FreeSpace(DiskSpace* out) override;
};

// The 32-bit and 16-bit little-endian integers at byte `at` of a file image.
inline std::int32_t I32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes.at(at)) |
                                   static_cast<std::uint32_t>(bytes.at(at + 1)) << 8 |
                                   static_cast<std::uint32_t>(bytes.at(at + 2)) << 16 |
                                   static_cast<std::uint32_t>(bytes.at(at + 3)) << 24);
}
inline std::int16_t I16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::int16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

// Reads a whole file; empty if it does not exist.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Converts UTF-8 text to CP932 with the iconv program, independently of the
// build-time converter.  Fails the current test if iconv fails.
std::string IconvToCp932(std::string_view utf8);

}  // namespace velm::testing
