/*
 * Gives tests a private working directory, an Env that fails on request, and whole-file byte
 * access. ScopedTempDir changes the process-wide current directory, so relative names in a test
 * resolve inside it until the destructor goes back. FaultEnv decides in Open which descriptors its
 * write limit covers, and Write consults that list before cutting a buffer.
 */
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "common/run_locks.h"

namespace velm::testing {

ScopedTempDir::ScopedTempDir() {
  saved_ = std::filesystem::current_path();
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() /
             ("velm-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    // False means the name is already taken, so the loop draws another number; other errors throw.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      break;
    }
  }
  // A lock is held by the name it was taken under, which means another file
  // in another directory.
  TheRunLocks().ReleaseAll();
  std::filesystem::current_path(path_);
}

ScopedTempDir::~ScopedTempDir() {
  TheRunLocks().ReleaseAll();
  std::error_code ec;
  // Leaves the directory before deleting it; the error_code overloads keep a failure from throwing
  // out of the destructor.
  std::filesystem::current_path(saved_, ec);
  std::filesystem::remove_all(path_, ec);
}

int FaultEnv::Open(const std::string& path, unsigned flags) {
  if (!failOpenMatching.empty() && path.find(failOpenMatching) != std::string::npos) return -1;
  const int fd = EnvWrapper::Open(path, flags);
  if (fd >= 0 && !limitOnlyMatching.empty()) {
    // The system reuses descriptor numbers, so a mark left by an earlier file must go before this
    // path is judged.
    std::erase(limitedFds, fd);
    if (path.find(limitOnlyMatching) != std::string::npos) limitedFds.push_back(fd);
  }
  return fd;
}

std::int64_t FaultEnv::Write(int fd, std::span<const std::byte> buf) {
  const bool limited = limitOnlyMatching.empty() ||
                       std::find(limitedFds.begin(), limitedFds.end(), fd) != limitedFds.end();
  if (!limited) return EnvWrapper::Write(fd, buf);
  if (writeLimit >= 0) {
    // With writeLimit 100 and 90 bytes written, a 30-byte buffer is cut to 10; once those are
    // stored, the next is cut to nothing.
    std::int64_t room = std::max<std::int64_t>(0, writeLimit - bytesWritten);
    if (static_cast<std::int64_t>(buf.size()) > room) buf = buf.first(static_cast<size_t>(room));
  }
  std::int64_t n = EnvWrapper::Write(fd, buf);
  if (n > 0) bytesWritten += n;
  return n;
}

bool FaultEnv::FreeSpace(DiskSpace* out) {
  if (failFreeSpace) return false;
  if (freeBytes < 0) return EnvWrapper::FreeSpace(out);
  out->bytesPerSector = 512;
  out->sectorsPerCluster = 1;
  // Rounds down: 1000 free bytes give one cluster.
  out->freeClusters = static_cast<std::uint64_t>(freeBytes) / 512;
  return true;
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that failed to open yields two equal end iterators, hence an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string IconvToCp932(std::string_view utf8) {
  char in_name[] = "/tmp/velm-iconv-XXXXXX";
  int fd = ::mkstemp(in_name);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(::write(fd, utf8.data(), utf8.size()), static_cast<ssize_t>(utf8.size()));
  ::close(fd);
  std::string cmd = std::string("iconv -f UTF-8 -t CP932 ") + in_name;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << "iconv failed on: " << utf8;
  } else {
    ADD_FAILURE() << "cannot run iconv";
  }
  ::unlink(in_name);
  return out;
}

}  // namespace velm::testing
