/*
 * Checks the POSIX Env on real files: positioned reads and writes, wildcard search, unique names
 * and shared mappings. Calls go either through File or straight to CurrentEnv. The last test
 * installs a FaultEnv with ScopedEnv, which must come before the file is opened, so that both
 * routes meet the simulated limits.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/file.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

TEST(PosixEnv, FileRoundTripAndLength) {
  testing::ScopedTempDir dir;
  {
    File f = File::Open("a.dat", kOpenReadWrite | kOpenCreate | kOpenTruncate);
    ASSERT_TRUE(f.is_open());
    // Writing at 4 in an empty file leaves bytes 0 to 3 as zeros and makes the length 4 + 4 = 8.
    ASSERT_TRUE(f.WriteAt(4, Bytes("abcd")));
    EXPECT_EQ(f.Length(), 8);
    std::byte buf[8];
    ASSERT_TRUE(f.ReadAt(0, buf));
    EXPECT_EQ(buf[0], std::byte{0});
    EXPECT_EQ(buf[4], std::byte{'a'});
    // File::ReadAt succeeds only if it fills the whole buffer; 8 bytes from offset 6 cannot.
    EXPECT_FALSE(f.ReadAt(6, buf));  // only 2 bytes left
  }
  EXPECT_TRUE(CurrentEnv().Exists("a.dat"));
  EXPECT_TRUE(CurrentEnv().Remove("a.dat"));
  EXPECT_FALSE(CurrentEnv().Remove("a.dat"));
  EXPECT_FALSE(File::Open("a.dat", kOpenRead).is_open());
}

TEST(PosixEnv, FindFilesMatchesShellWildcards) {
  testing::ScopedTempDir dir;
  // The hidden name ends in .scm too, yet a leading dot is not matched by a star, as in the shell.
  for (const char* n : {"emp.scm", "dept.scm", "emp.dat", "e1.scm", ".hidden.scm"}) {
    testing::WriteFileBytes(n, {});
  }
  // Sorting keeps the checks independent of the order in which the directory lists its names.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  Env& env = CurrentEnv();
  EXPECT_EQ(sorted(env.FindFiles("", "*.scm")),
            (std::vector<std::string>{"dept.scm", "e1.scm", "emp.scm"}));
  // The question mark takes exactly one character, so e1.scm matches and emp.scm does not.
  EXPECT_EQ(sorted(env.FindFiles(".", "e?.scm")), (std::vector<std::string>{"e1.scm"}));
  EXPECT_EQ(sorted(env.FindFiles("", "[de]*.scm")),
            (std::vector<std::string>{"dept.scm", "e1.scm", "emp.scm"}));
  EXPECT_TRUE(env.FindFiles("no-such-dir", "*").empty());
}

TEST(PosixEnv, UniqueNameReplacesTheSixXs) {
  testing::ScopedTempDir dir;
  std::string name = "velmXXXXXX";
  ASSERT_TRUE(CurrentEnv().UniqueName(&name));
  EXPECT_EQ(name.size(), 10u);
  EXPECT_EQ(name.substr(0, 4), "velm");
  EXPECT_NE(name.substr(4), "XXXXXX");
  // Only a free name is chosen; no file is created under it.
  EXPECT_FALSE(CurrentEnv().Exists(name));
  std::string bad = "velmXXXX";
  EXPECT_FALSE(CurrentEnv().UniqueName(&bad));
}

TEST(PosixEnv, ASharedMappingIsTheFileAtOnce) {
  testing::ScopedTempDir dir;
  Env& env = CurrentEnv();
  // The file is as long as the mapping, since touching a mapped page wholly past the end of a file
  // raises SIGBUS.
  testing::WriteFileBytes("f", std::vector<std::uint8_t>(8192, 0));
  const int fd = env.Open("f", kOpenReadWrite);
  ASSERT_GE(fd, 0);
  std::byte* map = env.MapShared(fd, 8192);
  ASSERT_NE(map, nullptr);
  // A store through the mapping is what another descriptor reads, with no
  // write in between; a range that starts within a page syncs.
  map[5000] = std::byte{'m'};
  EXPECT_EQ(testing::ReadFileBytes("f").at(5000), 'm');
  EXPECT_TRUE(env.SyncMapped(fd, map, 4999, 2));
  // And a write to the file is what the mapping holds.
  const std::byte w[1] = {std::byte{'w'}};
  ASSERT_EQ(env.WriteAt(fd, 7, w), 1);
  EXPECT_EQ(map[7], std::byte{'w'});
  env.Unmap(map, 8192);
  env.Close(fd);
}

TEST(FaultEnv, ShortWriteAndFullDiskAreVisibleThroughCurrentEnv) {
  testing::ScopedTempDir dir;
  testing::FaultEnv fault;
  fault.writeLimit = 3;
  fault.freeBytes = 1024;
  ScopedEnv scoped(&fault);
  File f = File::Open("x", kOpenReadWrite | kOpenCreate);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.Write(Bytes("abcd")), 3);
  // The first write used up the three bytes allowed, so even two more fail: the limit counts the
  // total, not each call.
  EXPECT_FALSE(f.WriteAt(0, Bytes("ab")));
  DiskSpace space;
  ASSERT_TRUE(CurrentEnv().FreeSpace(&space));
  EXPECT_EQ(space.bytesPerSector * space.sectorsPerCluster * space.freeClusters, 1024u);
}

}  // namespace
}  // namespace velm
