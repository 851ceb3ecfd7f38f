/*
 * Checks an Env that can keep a newly created file in memory and hand it to the Env beneath when
 * the file is closed. The tests of held files name the file with HoldNewFile before opening it,
 * then compare what the descriptor reports with what reading the file by name gives. A counting or
 * limited Env beneath, and allocations made to fail, bring out when bytes go down and what happens
 * if they cannot. The last test reads ahead in an existing file instead.
 */
#include "common/buffered_env.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/page_alloc.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

// The span points into the text of s and copies nothing, so that text must outlive it.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string Text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Counts the writes that reach the file system.
class WriteCounter : public EnvWrapper {
 public:
  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    ++writes;
    return EnvWrapper::Write(fd, buf);
  }
  int writes = 0;
};

TEST(BufferedEnv, HeldFileGetsTheBytesOfItsWritesOnlyWhenClosed) {
  testing::ScopedTempDir dir;
  WriteCounter counter;
  BufferedEnv env(&counter);
  env.HoldNewFile("held");
  const int fd = env.Open("held", kOpenReadWrite | kOpenCreate | kOpenTruncate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(env.WriteAt(fd, 0, Bytes("header")), 6);
  EXPECT_EQ(env.WriteAt(fd, 10, Bytes("tail")), 4);  // a gap of zero bytes
  EXPECT_EQ(env.WriteAt(fd, 1, Bytes("EA")), 2);     // overwritten in place
  // The furthest write ends at 10 + 4 = 14; the one at offset 1 lies inside the header and adds
  // nothing.
  EXPECT_EQ(env.Length(fd), 14);
  EXPECT_EQ(env.Seek(fd, 0, SeekFrom::kEnd), 14);
  // Write goes to the position the Seek left, 14, and makes the file 15 bytes long.
  EXPECT_EQ(env.Write(fd, Bytes("!")), 1);
  std::vector<std::byte> buf(20);
  EXPECT_EQ(env.ReadAt(fd, 8, buf), 7);  // short at the end, as a file read
  // The length is given because the text starts with a zero byte, where a plain literal would end.
  EXPECT_EQ(Text(std::span(buf).first(7)), std::string("\0\0tail!", 7));
  EXPECT_EQ(counter.writes, 0);
  EXPECT_TRUE(testing::ReadFileBytes("held").empty());
  EXPECT_TRUE(env.HoldsInMemory(fd));

  EXPECT_EQ(env.Close(fd), 0);
  EXPECT_FALSE(env.HoldsInMemory(fd));
  // The four writes above go down as a single Write of the whole image.
  EXPECT_EQ(counter.writes, 1);
  const std::vector<std::uint8_t> file = testing::ReadFileBytes("held");
  EXPECT_EQ(std::string(file.begin(), file.end()), std::string("hEAder\0\0\0\0tail!", 15));
}

TEST(BufferedEnv, FailedFinalWriteMakesCloseFail) {
  testing::ScopedTempDir dir;
  testing::FaultEnv fault;
  // Room for half of the six bytes: memory takes them all, so the shortfall first shows at the
  // close.
  fault.writeLimit = 3;
  BufferedEnv env(&fault);
  env.HoldNewFile("held");
  const int fd = env.Open("held", kOpenReadWrite | kOpenCreate | kOpenTruncate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(env.WriteAt(fd, 0, Bytes("abcdef")), 6);
  EXPECT_EQ(env.Close(fd), -1);
}

TEST(BufferedEnv, WithoutMemoryTheHeldFileIsWrittenThrough) {
  testing::ScopedTempDir dir;
  BufferedEnv env(&PosixEnv());
  env.HoldNewFile("held");
  const int fd = env.Open("held", kOpenReadWrite | kOpenCreate | kOpenTruncate);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(env.HoldsInMemory(fd));
  // Sticky, so each allocation from the first on fails until Disarm and no retry can find memory
  // for the image.
  AllocFailureSwitch::Arm(1, /*sticky=*/true);
  EXPECT_EQ(env.WriteAt(fd, 2, Bytes("xy")), 2);
  AllocFailureSwitch::Disarm();
  EXPECT_FALSE(env.HoldsInMemory(fd));
  // Two bytes at offset 2 make 4, and the file itself already has them before the close.
  EXPECT_EQ(env.Length(fd), 4);
  EXPECT_EQ(testing::ReadFileBytes("held").size(), 4u);
  EXPECT_EQ(env.Close(fd), 0);
}

TEST(BufferedEnv, TheExpectedLengthIsRoomOnlyNeverALimit) {
  testing::ScopedTempDir dir;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  for (const bool roomRefused : {false, true}) {
    SCOPED_TRACE(roomRefused ? "the expected room refused" : "the expected room taken");
    BufferedEnv env(&PosixEnv());
    env.HoldNewFile("held", 3 * kMiB);
    const int fd = env.Open("held", kOpenReadWrite | kOpenCreate | kOpenTruncate);
    ASSERT_GE(fd, 0);
    // Refused, the room for what is written is taken instead.
    if (roomRefused) AllocFailureSwitch::Arm(1);
    // The switch is not sticky: one allocation fails, and the next, for the room really needed,
    // succeeds.
    EXPECT_EQ(env.WriteAt(fd, 0, Bytes("first")), 5);
    AllocFailureSwitch::Disarm();
    EXPECT_TRUE(env.HoldsInMemory(fd));
    // Past the expected length the image grows as usual.
    EXPECT_EQ(env.WriteAt(fd, 5 * kMiB, Bytes("last")), 4);
    EXPECT_TRUE(env.HoldsInMemory(fd));
    EXPECT_EQ(env.Length(fd), 5 * kMiB + 4);
    EXPECT_EQ(env.Close(fd), 0);
    const std::vector<std::uint8_t> file = testing::ReadFileBytes("held");
    ASSERT_EQ(file.size(), static_cast<std::size_t>(5 * kMiB + 4));
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), std::string("first\0", 6));
    // The gap up to 5 MiB must read as zeros, so the byte just before the last write is checked
    // with it.
    EXPECT_EQ(std::string(file.end() - 5, file.end()), std::string("\0last", 5));
  }
}

TEST(BufferedEnv, ReadAheadSeesEveryWriteToTheFile) {
  testing::ScopedTempDir dir;
  testing::WriteFileBytes("data", std::vector<std::uint8_t>(100000, 'a'));
  BufferedEnv env(&PosixEnv());
  const int fd = env.Open("data", kOpenReadWrite);
  ASSERT_GE(fd, 0);
  env.ReadAhead(fd);
  EXPECT_FALSE(env.HoldsInMemory(fd));  // read ahead, but read from the file
  std::vector<std::byte> buf(4);
  EXPECT_EQ(env.ReadAt(fd, 50000, buf), 4);
  EXPECT_EQ(Text(buf), "aaaa");
  // These bytes lie in the range just read, so a stale copy kept from reading ahead would show as
  // aaaa below.
  EXPECT_EQ(env.WriteAt(fd, 50001, Bytes("BC")), 2);
  EXPECT_EQ(env.ReadAt(fd, 50000, buf), 4);
  EXPECT_EQ(Text(buf), "aBCa");
  EXPECT_EQ(env.ReadAt(fd, 99998, buf), 2);  // the end of the file
  EXPECT_EQ(env.ReadAt(fd, 200000, buf), 0);
  EXPECT_EQ(env.Close(fd), 0);
}

}  // namespace
}  // namespace velm
