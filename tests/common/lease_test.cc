// Leases and signalled notices of the POSIX Env: another opening ends every
// lease at once and is reported once; an open that must not wait is refused
// only while a lease lasts; the process gives its leases up before it
// waits for input or stops from the terminal; a signalled notice descriptor
// is quiet exactly when nothing happened.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/env.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

namespace fs = std::filesystem;

// A notice descriptor and two leased files, f and g.
class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemGrantsLeases()) GTEST_SKIP() << "the system grants no lease here";
    testing::WriteFileBytes("f", {1, 2, 3});
    testing::WriteFileBytes("g", {4, 5, 6});
    notice_ = env_.NoticeOpen();
    ASSERT_GE(notice_, 0);
    f_ = env_.Open("f", kOpenReadWrite);
    g_ = env_.Open("g", kOpenReadWrite);
    ASSERT_GE(f_, 0);
    ASSERT_GE(g_, 0);
    DrainBroken();
  }
  void TearDown() override {
    for (int fd : {f_, g_, notice_}) {
      if (fd >= 0) env_.Close(fd);
    }
  }
  void LeaseBoth() {
    ASSERT_TRUE(env_.NoticeLease(notice_, f_));
    ASSERT_TRUE(env_.NoticeLease(notice_, g_));
    ASSERT_EQ(::fcntl(f_, F_GETLEASE), F_WRLCK);
  }
  // The broken-lease notices a read reports.
  int BrokenReported() {
    std::vector<Notice> got;
    EXPECT_TRUE(env_.NoticeRead(notice_, &got));
    return static_cast<int>(std::count_if(got.begin(), got.end(), [](const Notice& n) {
      return n.watch == -1 && n.kinds == kNoticeLeaseBroken;
    }));
  }
  void DrainBroken() { static_cast<void>(BrokenReported()); }
  bool NoLease() {
    return ::fcntl(f_, F_GETLEASE) == F_UNLCK && ::fcntl(g_, F_GETLEASE) == F_UNLCK;
  }

  testing::ScopedTempDir dir_;
  Env& env_ = PosixEnv();
  int notice_ = -1;
  int f_ = -1;
  int g_ = -1;
};

TEST_F(LeaseTest, AnotherOpeningEndsEveryLeaseAtOnceAndIsReportedOnce) {
  struct Case {
    const char* name;
    bool (*open)();
  };
  static const Case kCases[] = {
      {"an open by this process",
       [] {
         const int fd = ::open("f", O_RDONLY | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       }},
      {"a cut by name", [] { return ::truncate("f", 2) == 0; }},
      {"an open by another process",
       [] {
         const pid_t child = ::fork();
         if (child == 0) {
           ::alarm(20);  // an open left waiting for the lease-break time fails here
           _exit(::open("f", O_RDWR) >= 0 ? 0 : 1);
         }
         int status = 0;
         return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LeaseBoth();
    EXPECT_TRUE(c.open());
    EXPECT_TRUE(NoLease());
    EXPECT_EQ(BrokenReported(), 1);
    EXPECT_EQ(BrokenReported(), 0);
  }
}

TEST_F(LeaseTest, AnOpenThatMustNotWaitIsRefusedOnlyWhileALeaseLasts) {
  LeaseBoth();
  errno = 0;
  EXPECT_EQ(::open("f", O_RDONLY | O_NONBLOCK | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The refused open broke the leases all the same.
  EXPECT_TRUE(NoLease());
  EXPECT_EQ(BrokenReported(), 1);

  // Before a wait for input the leases go at once.
  LeaseBoth();
  env_.NoticeBeforeWait();
  EXPECT_TRUE(NoLease());
  const int fd = ::open("g", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(BrokenReported(), 1);
}

TEST_F(LeaseTest, ASignalledNoticeDescriptorIsQuietExactlyWhenNothingHappened) {
  ASSERT_GE(env_.NoticeWatch(notice_, ".", kNoticeCreated, true), 0);
  testing::WriteFileBytes("early", {1});  // queued before the signalling
  ASSERT_TRUE(env_.NoticeSignal(notice_, true));
  EXPECT_FALSE(env_.NoticeQuiet(notice_));
  std::vector<Notice> got;
  ASSERT_TRUE(env_.NoticeRead(notice_, &got));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(env_.NoticeQuiet(notice_));
  testing::WriteFileBytes("later", {1});
  EXPECT_FALSE(env_.NoticeQuiet(notice_));
  ASSERT_TRUE(env_.NoticeRead(notice_, &got));
  EXPECT_TRUE(env_.NoticeQuiet(notice_));
  // A wait ends the signalling: nothing can be told without reading.
  env_.NoticeBeforeWait();
  EXPECT_FALSE(env_.NoticeQuiet(notice_));
  ASSERT_TRUE(env_.NoticeSignal(notice_, true));
  ASSERT_TRUE(env_.NoticeRead(notice_, &got));
  EXPECT_TRUE(env_.NoticeQuiet(notice_));
  // A new descriptor that happens to get the same number is not signalled.
  const int number = notice_;
  env_.Close(notice_);
  notice_ = env_.NoticeOpen();
  ASSERT_EQ(notice_, number);
  EXPECT_FALSE(env_.NoticeQuiet(notice_));
}

TEST_F(LeaseTest, AStopFromTheTerminalGivesTheLeasesUpFirst) {
  const pid_t child = ::fork();
  if (child == 0) {
    // In a group of its own the stop is not discarded, should this test's
    // group be orphaned.
    ::setpgid(0, 0);
    ::alarm(30);
    if (!env_.NoticeLease(notice_, f_)) _exit(2);
    ::raise(SIGTSTP);
    _exit(NoLease() ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  // Stopped, and no lease holds an open up or refuses it.
  const int fd = ::open("f", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velm
