#include "storage/file_mirror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/env.h"
#include "storage/data_file.h"
#include "storage/descriptor_io.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

// Counts the reads and positioned writes that reach the file system; with
// failWrites, every positioned write stores nothing.
class CountingEnv : public EnvWrapper {
 public:
  int reads = 0;
  int writes = 0;
  bool failWrites = false;
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    ++reads;
    return EnvWrapper::Read(fd, buf);
  }
  std::int64_t WriteAt(int fd, std::int64_t offset, std::span<const std::byte> buf) override {
    ++writes;
    if (failWrites) return -1;
    return EnvWrapper::WriteAt(fd, offset, buf);
  }
};

std::vector<std::byte> Bytes(std::size_t count, std::uint8_t value) {
  return std::vector<std::byte>(count, std::byte{value});
}

class FileMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override { TheFileMirror().Enable(true); }
  void TearDown() override {
    for (int fd : open_) {
      TheFileMirror().Unregister(fd);
      (void)CurrentEnv().Close(fd);
    }
    TheFileMirror().Enable(false);
  }

  int OpenRegistered(const std::string& path) {
    const int fd = CurrentEnv().Open(path, kOpenReadWrite);
    EXPECT_GE(fd, 0);
    TheFileMirror().Register(fd);
    open_.push_back(fd);
    return fd;
  }

  std::vector<std::byte> ReadBack(int fd, std::int64_t offset, std::size_t size) {
    std::vector<std::byte> out(size);
    out.resize(static_cast<std::size_t>(MirroredReadAt(fd, offset, out)));
    return out;
  }

  ScopedTempDir dir_;
  CountingEnv env_;
  ScopedEnv scoped_{&env_};
  std::vector<int> open_;
};

TEST_F(FileMirrorTest, ReadsEachChunkOnceAndServesTheRestFromIt) {
  // Two whole chunks and a short tail chunk, each byte its offset mod 251.
  std::vector<std::uint8_t> image(2 * kChunkBytes + 100);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
  WriteFileBytes("f", image);
  const int fd = OpenRegistered("f");

  struct Case {
    std::int64_t offset;
    std::size_t size;
    std::size_t expected;  // bytes a plain read gives
  };
  const Case cases[] = {
      {10, 20, 20},                                       // inside the first chunk
      {kChunkBytes - 5, 10, 10},                          // across two chunks
      {2 * kChunkBytes + 90, 20, 10},                     // cut short by the end of the file
      {2 * kChunkBytes + 100, 4, 0},                      // at the end
      {0, 2 * kChunkBytes + 100, 2 * kChunkBytes + 100},  // the whole file
  };
  for (const Case& c : cases) {
    const auto got = ReadBack(fd, c.offset, c.size);
    ASSERT_EQ(got.size(), c.expected) << c.offset;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::to_integer<std::uint8_t>(got[i]), image[c.offset + i]) << c.offset + i;
    }
  }
  // Three chunks read; the reads past the end find no chunk and go to the
  // file each time.
  EXPECT_EQ(TheFileMirror().chunkCount(), 3u);
  const int before = env_.reads;
  (void)ReadBack(fd, 5, 100);
  (void)ReadBack(fd, kChunkBytes + 7, 1000);
  EXPECT_EQ(env_.reads, before);
}

TEST_F(FileMirrorTest, FollowsThisProcesssWrites) {
  WriteFileBytes("f", std::vector<std::uint8_t>(1000, 0x11));
  const int fd = OpenRegistered("f");
  ASSERT_EQ(ReadBack(fd, 0, 1000), Bytes(1000, 0x11));
  const int before = env_.reads;

  // An overwrite and an append at the end show without a read.
  ASSERT_TRUE(WriteAt(fd, 100, Bytes(10, 0x22)));
  ASSERT_TRUE(WriteAt(fd, 1000, Bytes(50, 0x33)));
  EXPECT_EQ(ReadBack(fd, 100, 10), Bytes(10, 0x22));
  EXPECT_EQ(ReadBack(fd, 990, 100).size(), 60u);
  EXPECT_EQ(ReadBack(fd, 1000, 50), Bytes(50, 0x33));
  EXPECT_EQ(env_.reads, before);

  // A write past the end leaves a hole of zeros, which the mirror does not
  // hold: what is read is the file's bytes.
  ASSERT_TRUE(WriteAt(fd, kChunkBytes + 10, Bytes(5, 0x44)));
  EXPECT_EQ(ReadBack(fd, 1050, 20), Bytes(20, 0));
  EXPECT_EQ(ReadBack(fd, kChunkBytes + 8, 7),
            (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{0x44}, std::byte{0x44},
                                    std::byte{0x44}, std::byte{0x44}, std::byte{0x44}}));
}

TEST_F(FileMirrorTest, AFailedWriteDropsWhatItTouched) {
  WriteFileBytes("f", std::vector<std::uint8_t>(1000, 0x11));
  const int fd = OpenRegistered("f");
  (void)ReadBack(fd, 0, 10);
  ASSERT_EQ(TheFileMirror().chunkCount(), 1u);
  TheFileMirror().Written(fd, 5, Bytes(3, 0x55), false);
  EXPECT_EQ(TheFileMirror().chunkCount(), 0u);
  EXPECT_EQ(ReadBack(fd, 0, 10), Bytes(10, 0x11));
}

std::vector<std::byte> FileSlice(const std::string& path, std::size_t offset, std::size_t size) {
  const auto all = ReadFileBytes(path);
  std::vector<std::byte> out;
  for (std::size_t i = offset; i < offset + size && i < all.size(); ++i) {
    out.push_back(std::byte{all[i]});
  }
  return out;
}

TEST_F(FileMirrorTest, HeldRewritesReachTheFileInOneTransferWhenFlushedOrReadAround) {
  WriteFileBytes("f", std::vector<std::uint8_t>(1000, 0x11));
  const int fd = OpenRegistered("f");
  ASSERT_TRUE(WriteAt(fd, 100, Bytes(10, 0x22), /*mayHold=*/true));
  ASSERT_TRUE(WriteAt(fd, 300, Bytes(10, 0x33), /*mayHold=*/true));
  EXPECT_EQ(env_.writes, 0);
  EXPECT_TRUE(TheFileMirror().HasDirty(fd));
  EXPECT_EQ(FileSlice("f", 100, 10), Bytes(10, 0x11));
  // Reads through the mirror see the held bytes at once.
  EXPECT_EQ(ReadBack(fd, 300, 10), Bytes(10, 0x33));

  // A read around the mirror writes them first, both in one transfer.
  std::vector<std::byte> direct(10);
  ASSERT_EQ(ReadAt(fd, 100, direct), 10);
  EXPECT_EQ(direct, Bytes(10, 0x22));
  EXPECT_EQ(env_.writes, 1);
  EXPECT_FALSE(TheFileMirror().HasDirty(fd));
  EXPECT_EQ(FileSlice("f", 300, 10), Bytes(10, 0x33));
  EXPECT_EQ(FileSlice("f", 200, 10), Bytes(10, 0x11));

  // A write through (here: past the end, which is never held) writes the
  // held bytes before its own, so the file never takes them after it.
  ASSERT_TRUE(WriteAt(fd, 500, Bytes(4, 0x44), /*mayHold=*/true));
  ASSERT_TRUE(WriteAt(fd, 998, Bytes(4, 0x55), /*mayHold=*/true));
  EXPECT_EQ(env_.writes, 3);
  EXPECT_EQ(FileSlice("f", 500, 4), Bytes(4, 0x44));
  EXPECT_EQ(FileSlice("f", 998, 4), Bytes(4, 0x55));
  EXPECT_TRUE(TheFileMirror().FlushFile(fd));
  EXPECT_EQ(env_.writes, 3);
}

TEST_F(FileMirrorTest, AFailedFlushIsReportedUntilTheFileIsRegisteredAgain) {
  WriteFileBytes("f", std::vector<std::uint8_t>(1000, 0x11));
  const int fd = OpenRegistered("f");
  ASSERT_TRUE(WriteAt(fd, 100, Bytes(10, 0x22), /*mayHold=*/true));
  env_.failWrites = true;
  EXPECT_FALSE(TheFileMirror().FlushFile(fd));
  env_.failWrites = false;
  // The failure stays: the file's bytes are not known to be the mirror's.
  EXPECT_FALSE(TheFileMirror().FlushFile(fd));
  EXPECT_EQ(ReadBack(fd, 100, 10), Bytes(10, 0x11));
  // So does every later write, which writes nothing.
  EXPECT_FALSE(WriteAt(fd, 200, Bytes(10, 0x33), /*mayHold=*/false));
  EXPECT_EQ(FileSlice("f", 200, 10), Bytes(10, 0x11));
  // Unregistering forgets held bytes and failure alike (a file released
  // without writing).
  TheFileMirror().Unregister(fd);
  TheFileMirror().Register(fd);
  EXPECT_TRUE(TheFileMirror().FlushFile(fd));
  ASSERT_TRUE(WriteAt(fd, 200, Bytes(10, 0x33), /*mayHold=*/false));
  EXPECT_EQ(FileSlice("f", 100, 10), Bytes(10, 0x11));
  EXPECT_EQ(FileSlice("f", 200, 10), Bytes(10, 0x33));
}

TEST_F(FileMirrorTest, AHeldChunkPushedOutIsWrittenFirst) {
  // One chunk more than the mirror keeps.
  const auto chunks = static_cast<std::int64_t>(kFileMirrorChunks) + 1;
  WriteFileBytes("f", std::vector<std::uint8_t>(static_cast<std::size_t>(chunks * kChunkBytes), 1));
  const int fd = OpenRegistered("f");
  ASSERT_TRUE(WriteAt(fd, 10, Bytes(8, 0x77), /*mayHold=*/true));
  EXPECT_EQ(env_.writes, 0);
  for (std::int64_t c = 1; c < chunks; ++c) (void)ReadBack(fd, c * kChunkBytes, 1);
  EXPECT_EQ(env_.writes, 1);
  EXPECT_EQ(FileSlice("f", 10, 8), Bytes(8, 0x77));
  EXPECT_EQ(ReadBack(fd, 10, 8), Bytes(8, 0x77));
  EXPECT_TRUE(TheFileMirror().FlushFile(fd));
  EXPECT_EQ(env_.writes, 1);
}

TEST_F(FileMirrorTest, AFileOpenedAgainIsReadFromDisk) {
  WriteFileBytes("f", std::vector<std::uint8_t>(100, 0x11));
  int fd = OpenRegistered("f");
  (void)ReadBack(fd, 0, 100);
  // Another program rewrites the file; whoever keeps it open closes and
  // opens it again.
  WriteFileBytes("f", std::vector<std::uint8_t>(100, 0x66));
  TheFileMirror().Unregister(fd);
  (void)CurrentEnv().Close(fd);
  open_.clear();
  fd = OpenRegistered("f");
  EXPECT_EQ(ReadBack(fd, 0, 100), Bytes(100, 0x66));
}

TEST_F(FileMirrorTest, OffOrUnregisteredNothingIsKept) {
  WriteFileBytes("f", std::vector<std::uint8_t>(100, 0x11));
  const int fd = CurrentEnv().Open("f", kOpenReadWrite);
  ASSERT_GE(fd, 0);
  open_.push_back(fd);
  (void)ReadBack(fd, 0, 100);
  EXPECT_EQ(TheFileMirror().chunkCount(), 0u);
  TheFileMirror().Enable(false);
  TheFileMirror().Register(fd);
  (void)ReadBack(fd, 0, 100);
  EXPECT_EQ(TheFileMirror().chunkCount(), 0u);
}

// Records looked up at random through a table's files: the bitmap pages and
// the records are read once, and every change is seen at once.
TEST_F(FileMirrorTest, RandomRecordReadsOfATable) {
  constexpr int kRecords = 3 * 8 * 2048;  // a bitmap of three pages
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 4, &pair), 0);
  for (int i = 0; i < kRecords; ++i) {
    std::int32_t number;
    const auto v = static_cast<std::uint32_t>(i);
    const std::byte record[4] = {std::byte(v), std::byte(v >> 8), std::byte(v >> 16), std::byte{0}};
    ASSERT_EQ(DataInsertRecord(pair, record, &number), 0);
    ASSERT_EQ(number, i);
  }
  ASSERT_EQ(DataFreeRecord(pair, 7), 0);
  const std::byte changed[4] = {std::byte{0xAB}, std::byte{0xCD}, std::byte{0xEF}, std::byte{1}};
  ASSERT_EQ(DataRewriteRecord(pair, changed, 40000), 0);

  std::mt19937 random(7);
  const int before = env_.reads;
  for (int n = 0; n < 2000; ++n) {
    const auto number = static_cast<std::int32_t>(random() % kRecords);
    std::byte record[4];
    const Status s = DataReadRecord(pair, number, record);
    if (number == 7) {
      EXPECT_EQ(s, status::kNotFound);
      continue;
    }
    ASSERT_EQ(s, 0) << number;
    if (number == 40000) {
      EXPECT_EQ(std::vector<std::byte>(record, record + 4),
                std::vector<std::byte>(changed, changed + 4));
    } else {
      const auto v = static_cast<std::uint32_t>(number);
      EXPECT_EQ(std::to_integer<std::uint32_t>(record[0]) |
                    std::to_integer<std::uint32_t>(record[1]) << 8 |
                    std::to_integer<std::uint32_t>(record[2]) << 16,
                v);
    }
  }
  // The bitmap is one chunk and the data file three: none is read twice.
  EXPECT_LE(env_.reads - before, 4);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(TheFileMirror().chunkCount(), 0u);
  const auto bitmap = ReadFileBytes("t.bmp");
  ASSERT_EQ(bitmap.size(), 4u + 3 * 2048);
  EXPECT_EQ(bitmap[4], 0xFE);
}

// A scan reading ahead while the records it passed are rewritten: a run
// lying in kept chunks comes from the mirror with the held rewrite and
// leaves it held; a run reaching into a chunk not kept is read from the
// file, the held bytes written first, and fills no chunk.
TEST_F(FileMirrorTest, ARunOfRecordsNextToHeldRewritesComesFromTheMirror) {
  constexpr std::int32_t kPerChunk = static_cast<std::int32_t>(kChunkBytes / 4);
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 4, &pair), 0);
  const auto record = [](std::int32_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    return std::vector<std::byte>{std::byte(v), std::byte(v >> 8), std::byte(v >> 16),
                                  std::byte{0}};
  };
  for (std::int32_t i = 0; i < 3 * kPerChunk; ++i) {
    std::int32_t number;
    ASSERT_EQ(DataInsertRecord(pair, record(i), &number), 0);
  }
  std::vector<std::byte> row(4);
  ASSERT_EQ(DataReadRecord(pair, 10, row), 0);
  const std::vector<std::byte> changed{std::byte{0xAB}, std::byte{0xCD}, std::byte{0xEF},
                                       std::byte{1}};
  const int writes = env_.writes;
  ASSERT_EQ(DataRewriteRecord(pair, changed, 20), 0);
  ASSERT_EQ(env_.writes, writes);
  const std::size_t chunks = TheFileMirror().chunkCount();

  std::vector<std::byte> run(64 * 4);
  std::int32_t count = 0;
  ASSERT_EQ(DataReadRun(pair, 0, run, &count), 0);
  ASSERT_EQ(count, 64);
  for (std::int32_t n = 0; n < count; ++n) {
    const std::vector<std::byte> got(run.begin() + 4 * n, run.begin() + 4 * n + 4);
    EXPECT_EQ(got, n == 20 ? changed : record(n)) << n;
  }
  EXPECT_EQ(env_.writes, writes);
  EXPECT_TRUE(TheFileMirror().HasDirty(pair.dataDescriptor));
  EXPECT_EQ(FileSlice("t.dat", 80, 4), record(20));

  ASSERT_EQ(DataReadRun(pair, kPerChunk - 10, run, &count), 0);
  ASSERT_EQ(count, 64);
  for (std::int32_t n = 0; n < count; ++n) {
    const std::vector<std::byte> got(run.begin() + 4 * n, run.begin() + 4 * n + 4);
    EXPECT_EQ(got, record(kPerChunk - 10 + n)) << n;
  }
  EXPECT_EQ(TheFileMirror().chunkCount(), chunks);
  EXPECT_FALSE(TheFileMirror().HasDirty(pair.dataDescriptor));
  EXPECT_EQ(FileSlice("t.dat", 80, 4), changed);
  ASSERT_EQ(DataClose(&pair), 0);
}

}  // namespace
}  // namespace velm
