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
    ASSERT_TRUE(f.WriteAt(4, Bytes("abcd")));
    EXPECT_EQ(f.Length(), 8);
    std::byte buf[8];
    ASSERT_TRUE(f.ReadAt(0, buf));
    EXPECT_EQ(buf[0], std::byte{0});
    EXPECT_EQ(buf[4], std::byte{'a'});
    EXPECT_FALSE(f.ReadAt(6, buf));  // only 2 bytes left
  }
  EXPECT_TRUE(CurrentEnv().Exists("a.dat"));
  EXPECT_TRUE(CurrentEnv().Remove("a.dat"));
  EXPECT_FALSE(CurrentEnv().Remove("a.dat"));
  EXPECT_FALSE(File::Open("a.dat", kOpenRead).is_open());
}

TEST(PosixEnv, FindFilesMatchesShellWildcards) {
  testing::ScopedTempDir dir;
  for (const char* n : {"emp.scm", "dept.scm", "emp.dat", "e1.scm", ".hidden.scm"}) {
    testing::WriteFileBytes(n, {});
  }
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  Env& env = CurrentEnv();
  EXPECT_EQ(sorted(env.FindFiles("", "*.scm")),
            (std::vector<std::string>{"dept.scm", "e1.scm", "emp.scm"}));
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
  EXPECT_FALSE(CurrentEnv().Exists(name));
  std::string bad = "velmXXXX";
  EXPECT_FALSE(CurrentEnv().UniqueName(&bad));
}

TEST(PosixEnv, NoticesTellWritesAndEntryChangesButNeverFollowALink) {
  testing::ScopedTempDir dir;
  namespace fs = std::filesystem;
  Env& env = CurrentEnv();
  testing::WriteFileBytes("f", {1, 2});
  fs::create_directory("d");
  fs::create_directory_symlink("d", "link");
  const int notice = env.NoticeOpen();
  ASSERT_GE(notice, 0);
  std::vector<Notice> got;
  ASSERT_TRUE(env.NoticeRead(notice, &got));
  EXPECT_TRUE(got.empty());  // nothing yet, and no wait for it

  const int file = env.NoticeWatch(notice, "f", kNoticeModified | kNoticeAttributes, false);
  const int here = env.NoticeWatch(notice, ".", kNoticeMovedFrom | kNoticeMovedTo, true);
  ASSERT_GE(file, 0);
  ASSERT_GE(here, 0);
  EXPECT_NE(file, here);
  EXPECT_EQ(env.NoticeWatch(notice, "link", kNoticeCreated, true), -1);  // a link, not followed
  EXPECT_EQ(env.NoticeWatch(notice, "f", kNoticeCreated, true), -1);     // not a directory
  EXPECT_GE(env.NoticeWatch(notice, "d", kNoticeCreated, true), 0);

  {
    File f = File::Open("f", kOpenReadWrite);
    ASSERT_TRUE(f.WriteAt(0, Bytes("x")));
  }
  fs::permissions("f", fs::perms::owner_read);
  fs::rename("d", "e");
  ASSERT_TRUE(env.NoticeRead(notice, &got));
  const auto has = [&](int watch, std::uint32_t kind, const std::string& name) {
    return std::any_of(got.begin(), got.end(), [&](const Notice& n) {
      return n.watch == watch && (n.kinds & kind) != 0 && n.name == name;
    });
  };
  EXPECT_TRUE(has(file, kNoticeModified, ""));
  EXPECT_TRUE(has(file, kNoticeAttributes, ""));
  EXPECT_TRUE(has(here, kNoticeMovedFrom, "d"));
  EXPECT_TRUE(has(here, kNoticeMovedTo, "e"));

  // The entry itself: the link, not the directory it points to.
  FileState entry, target;
  ASSERT_TRUE(env.StatEntry("link", &entry));
  ASSERT_TRUE(env.StatPath("e", &target));
  EXPECT_FALSE(entry.SameFile(target));
  EXPECT_TRUE(env.NoticeUnwatch(notice, file));
  env.Close(notice);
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
  EXPECT_FALSE(f.WriteAt(0, Bytes("ab")));
  DiskSpace space;
  ASSERT_TRUE(CurrentEnv().FreeSpace(&space));
  EXPECT_EQ(space.bytesPerSector * space.sectorsPerCluster * space.freeClusters, 1024u);
}

}  // namespace
}  // namespace velm
