#include "storage/data_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/file.h"
#include "common/page_alloc.h"
#include "storage/bitmap_file.h"
#include "storage/file_mirror.h"
#include "tests/support/test_env.h"
#include "tests/support/transfer_log.h"

namespace velm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FaultEnv;
using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

std::vector<std::byte> Record(std::size_t length, std::uint8_t fill) {
  return std::vector<std::byte>(length, std::byte{fill});
}

Bytes Repeat(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// A bitmap file image: header and the given bitmap bytes.
Bytes BitmapImage(std::uint16_t recordLength, const Bytes& bitmap) {
  Bytes image(4 + bitmap.size());
  image[0] = static_cast<std::uint8_t>(recordLength & 0xFF);
  image[1] = static_cast<std::uint8_t>(recordLength >> 8);
  image[2] = static_cast<std::uint8_t>(bitmap.size() & 0xFF);
  image[3] = static_cast<std::uint8_t>(bitmap.size() >> 8);
  std::copy(bitmap.begin(), bitmap.end(), image.begin() + 4);
  return image;
}

// Every test runs in a fresh directory and must leave no bitmap loaded.
class DataFileTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(TheBitmapFiles().count(), 0u); }

  // Inserts `count` records of length `length`, the i-th filled with i + 1.
  void InsertMany(const DataFilePair& pair, int count, std::size_t length, int firstExpected = 0) {
    for (int i = 0; i < count; ++i) {
      std::int32_t number = -1;
      ASSERT_EQ(DataInsertRecord(pair, Record(length, static_cast<std::uint8_t>(i + 1)), &number),
                0);
      EXPECT_EQ(number, firstExpected + i);
    }
  }

  ScopedTempDir dir_;
};

TEST_F(DataFileTest, NewTableThenNineInsertsGrowBothFiles) {
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 20, &pair), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), (Bytes{0x14, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(ReadFileBytes("t.dat"), Repeat(160, 0));
  EXPECT_EQ(DataRecordLength(pair), 20);

  InsertMany(pair, 9, 20);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(pair.bitmapDescriptor, -1);
  EXPECT_EQ(pair.dataDescriptor, -1);

  EXPECT_EQ(ReadFileBytes("t.bmp"), (Bytes{0x14, 0x00, 0x02, 0x00, 0xFF, 0x80}));
  Bytes expected;
  for (int i = 0; i < 9; ++i) {
    Bytes r = Repeat(20, static_cast<std::uint8_t>(i + 1));
    expected.insert(expected.end(), r.begin(), r.end());
  }
  expected.resize(320, 0);
  EXPECT_EQ(ReadFileBytes("t.dat"), expected);
}

TEST_F(DataFileTest, FreedRecordsAreReusedLowestFirstAndReadAsMissing) {
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 4, &pair), 0);
  InsertMany(pair, 10, 4);
  std::vector<std::byte> buffer(4);

  ASSERT_EQ(DataFreeRecord(pair, 3), 0);
  ASSERT_EQ(DataFreeRecord(pair, 7), 0);
  EXPECT_EQ(DataReadRecord(pair, 3, buffer), status::kNotFound);
  // Freeing again, or beyond the end, succeeds and changes nothing.
  EXPECT_EQ(DataFreeRecord(pair, 3), 0);
  EXPECT_EQ(DataFreeRecord(pair, 16), 0);
  EXPECT_EQ(DataFreeRecord(pair, 100000), 0);
  EXPECT_EQ(DataReadRecord(pair, 16, buffer), status::kNotFound);
  EXPECT_EQ(DataReadRecord(pair, 12, buffer), status::kNotFound);  // free, inside the file

  std::int32_t number = -1;
  ASSERT_EQ(DataInsertRecord(pair, Record(4, 0xAA), &number), 0);
  EXPECT_EQ(number, 3);
  ASSERT_EQ(DataInsertRecord(pair, Record(4, 0xBB), &number), 0);
  EXPECT_EQ(number, 7);
  ASSERT_EQ(DataInsertRecord(pair, Record(4, 0xCC), &number), 0);
  EXPECT_EQ(number, 10);

  ASSERT_EQ(DataReadRecord(pair, 3, buffer), 0);
  EXPECT_EQ(buffer, Record(4, 0xAA));
  ASSERT_EQ(DataRewriteRecord(pair, Record(4, 0x11), 9), 0);
  ASSERT_EQ(DataReadRecord(pair, 9, buffer), 0);
  EXPECT_EQ(buffer, Record(4, 0x11));
  EXPECT_EQ(DataRewriteRecord(pair, Record(4, 0x22), 12), status::kNotFound);
  ASSERT_EQ(DataClose(&pair), 0);

  // The bits reached the file: 0..10 in use.
  EXPECT_EQ(ReadFileBytes("t.bmp"), (Bytes{4, 0, 2, 0, 0xFF, 0xE0}));
}

TEST_F(DataFileTest, InsertFindsTheLowestFreeRecordPastRunsOfFullBytes) {
  // 300 bytes of bitmap: the scan must find free records that sit after
  // many full bytes, at any byte position and bit.
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 2, &pair), 0);
  InsertMany(pair, 2400, 2);
  for (std::int32_t freed : {1999, 77, 1234, 64}) ASSERT_EQ(DataFreeRecord(pair, freed), 0);
  for (std::int32_t expected : {64, 77, 1234, 1999, 2400}) {
    std::int32_t number = -1;
    ASSERT_EQ(DataInsertRecord(pair, Record(2, 0xEE), &number), 0);
    EXPECT_EQ(number, expected);
  }
  ASSERT_EQ(DataClose(&pair), 0);
}

TEST_F(DataFileTest, NextRecordStartsInsideAByte) {
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 2, &pair), 0);
  InsertMany(pair, 16, 2);
  for (std::int32_t n : {0, 1, 2, 5, 9, 10, 11, 12, 13}) ASSERT_EQ(DataFreeRecord(pair, n), 0);
  // In use: 3 4 6 7 8 14 15.
  struct Step {
    std::int32_t start;
    std::int32_t expected;  // -1: none left
  };
  for (Step step : {Step{0, 3}, Step{4, 4}, Step{5, 6}, Step{7, 7}, Step{9, 14}, Step{15, 15},
                    Step{16, -1}, Step{1000, -1}, Step{-5, 3}}) {
    std::vector<std::byte> buffer(2);
    std::int32_t number = -1;
    Status s = DataNextRecord(pair, step.start, buffer, &number);
    if (step.expected < 0) {
      EXPECT_EQ(s, status::kNotFound) << "start " << step.start;
    } else {
      ASSERT_EQ(s, 0) << "start " << step.start;
      EXPECT_EQ(number, step.expected) << "start " << step.start;
      EXPECT_EQ(buffer, Record(2, static_cast<std::uint8_t>(step.expected + 1)));
    }
  }
  ASSERT_EQ(DataClose(&pair), 0);
}

TEST_F(DataFileTest, ThreeOpenTablesKeepEveryBitmapChangeUntilTheirFlush) {
  DataFilePair a, b, c;
  ASSERT_EQ(DataCreate("a", 1, &a), 0);
  ASSERT_EQ(DataCreate("b", 1, &b), 0);
  ASSERT_EQ(DataCreate("c", 1, &c), 0);
  EXPECT_EQ(TheBitmapFiles().count(), 3u);

  std::int32_t n;
  ASSERT_EQ(DataInsertRecord(a, Record(1, 'a'), &n), 0);
  ASSERT_EQ(DataInsertRecord(b, Record(1, 'b'), &n), 0);
  ASSERT_EQ(DataInsertRecord(c, Record(1, 'c'), &n), 0);
  ASSERT_EQ(DataInsertRecord(a, Record(1, 'A'), &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(DataFreeRecord(b, 0), 0);
  ASSERT_EQ(DataInsertRecord(c, Record(1, 'C'), &n), 0);
  // The records are in the files, the bits only in memory.
  EXPECT_EQ(ReadFileBytes("a.dat"), (Bytes{'a', 'A', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ReadFileBytes("a.bmp"), (Bytes{1, 0, 1, 0, 0x00}));
  ASSERT_EQ(DataFlush(a), 0);
  EXPECT_EQ(ReadFileBytes("a.bmp"), (Bytes{1, 0, 1, 0, 0xC0}));
  for (DataFilePair* p : {&a, &b, &c}) ASSERT_EQ(DataClose(p), 0);

  EXPECT_EQ(ReadFileBytes("a.bmp"), (Bytes{1, 0, 1, 0, 0xC0}));
  EXPECT_EQ(ReadFileBytes("b.bmp"), (Bytes{1, 0, 1, 0, 0x00}));
  EXPECT_EQ(ReadFileBytes("c.bmp"), (Bytes{1, 0, 1, 0, 0xC0}));
}

TEST_F(DataFileTest, AReusedDescriptorNeverMeetsAStaleBitmap) {
  DataFilePair a, b;
  ASSERT_EQ(DataCreate("a", 1, &a), 0);
  // a's files are closed behind its back: its loaded bitmap goes stale.
  const int staleDescriptor = a.bitmapDescriptor;
  ASSERT_EQ(CurrentEnv().Close(a.bitmapDescriptor), 0);
  ASSERT_EQ(CurrentEnv().Close(a.dataDescriptor), 0);
  ASSERT_EQ(DataCreate("b", 7, &b), 0);
  ASSERT_EQ(b.bitmapDescriptor, staleDescriptor);  // the system reuses the number
  EXPECT_EQ(DataRecordLength(b), 7);
  std::int32_t n;
  ASSERT_EQ(DataInsertRecord(b, Record(7, 1), &n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(DataClose(&b), 0);
  EXPECT_EQ(ReadFileBytes("b.bmp"), (Bytes{7, 0, 1, 0, 0x80}));
}

TEST_F(DataFileTest, AReusedDescriptorNeverTakesAnotherFilesHeldRecords) {
  TheFileMirror().Enable(true);
  DataFilePair a, b;
  ASSERT_EQ(DataCreate("a", 4, &a), 0);
  std::int32_t n;
  ASSERT_EQ(DataInsertRecord(a, Record(4, 1), &n), 0);
  // A rewrite waits in the file mirror; a's data file is then closed behind
  // the mirror's back, and its number goes to b's bitmap.
  ASSERT_EQ(DataRewriteRecord(a, Record(4, 0xEE), 0), 0);
  const int stale = a.dataDescriptor;
  ASSERT_EQ(CurrentEnv().Close(a.dataDescriptor), 0);
  a.dataDescriptor = -1;
  ASSERT_EQ(DataCreate("b", 4, &b), 0);
  ASSERT_EQ(b.bitmapDescriptor, stale);
  ASSERT_EQ(DataClose(&b), 0);
  EXPECT_EQ(ReadFileBytes("b.bmp"), (Bytes{4, 0, 1, 0, 0x00}));
  DataRelease(&a);
  TheFileMirror().Enable(false);
}

TEST_F(DataFileTest, ALargeBitmapIsLoadedWholeAndKeepsEveryChange) {
  // 5000 bitmap bytes, more than the first image takes: all full but one
  // free record (byte 4500, bit 3 => record 36003).
  Bytes bitmap(5000, 0xFF);
  bitmap[4500] = 0xEF;
  WriteFileBytes("t.bmp", BitmapImage(1, bitmap));
  WriteFileBytes("t.dat", Repeat(40000, 0));
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t n;
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 0x5A), &n), 0);
  EXPECT_EQ(n, 36003);
  ASSERT_EQ(DataFreeRecord(pair, 0), 0);
  std::vector<std::byte> buffer(1);
  ASSERT_EQ(DataNextRecord(pair, 0, buffer, &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(DataNextRecord(pair, 39999, buffer, &n), 0);
  EXPECT_EQ(n, 39999);
  ASSERT_EQ(DataReadRecord(pair, 36003, buffer), 0);
  EXPECT_EQ(buffer, Record(1, 0x5A));
  // Bitmap full now except record 0 => insert gets 0 again.
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 0x77), &n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(DataFreeRecord(pair, 16000), 0);
  ASSERT_EQ(DataClose(&pair), 0);

  bitmap[4500] = 0xFF;
  bitmap[2000] = 0x7F;
  EXPECT_EQ(ReadFileBytes("t.bmp"), BitmapImage(1, bitmap));
  Bytes data = ReadFileBytes("t.dat");
  ASSERT_EQ(data.size(), 40000u);
  EXPECT_EQ(data[36003], 0x5A);
  EXPECT_EQ(data[0], 0x77);
}

// Fails the writes at offset 0 (the header) of the descriptor it records,
// while asked to.
class FailingHeaderWrites : public testing::TransferLog {
 public:
  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    if (failHeader && fd == only && position(fd) == 0) return -1;
    return TransferLog::Write(fd, buf);
  }
  // The offsets written, in order.
  std::vector<std::int64_t> WriteOffsets() const {
    std::vector<std::int64_t> offsets;
    for (const testing::Transfer& t : transfers) {
      if (t.kind == 'w') offsets.push_back(t.offset);
    }
    return offsets;
  }
  bool failHeader = false;
};

// A flush writes the changed bytes alone, in one transfer; a growth writes
// its byte and then the header at once.  A growth whose header write fails
// keeps the old count in memory, so a later flush never writes the header.
TEST_F(DataFileTest, AFlushWritesTheChangedBytesAndAGrowthItsByteThenTheHeader) {
  Bytes bitmap(2049, 0xFF);
  bitmap[1000] = 0x00;  // records 8000..8007 free
  bitmap[2048] = 0x00;  // records 16384..16391 free
  WriteFileBytes("t.bmp", BitmapImage(1, bitmap));
  WriteFileBytes("t.dat", Repeat(2049 * 8, 0));
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  FailingHeaderWrites env;
  env.only = pair.bitmapDescriptor;
  ScopedEnv scoped(&env);

  std::int32_t n;
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 1), &n), 0);
  EXPECT_EQ(n, 8000);
  ASSERT_EQ(DataFlush(pair), 0);
  EXPECT_EQ(env.WriteOffsets(), (std::vector<std::int64_t>{4 + 1000}));
  env.transfers.clear();
  ASSERT_EQ(DataFreeRecord(pair, 8000), 0);
  ASSERT_EQ(DataFreeRecord(pair, 3), 0);
  ASSERT_EQ(DataFlush(pair), 0);
  EXPECT_EQ(env.WriteOffsets(), (std::vector<std::int64_t>{4 + 0}));  // bytes 0..1000 at once

  for (int i = 0; i < 1 + 8 + 8; ++i) ASSERT_EQ(DataInsertRecord(pair, Record(1, 1), &n), 0);
  EXPECT_EQ(n, 16391);
  env.transfers.clear();
  env.failHeader = true;  // the growth's header write fails
  EXPECT_EQ(DataInsertRecord(pair, Record(1, 1), &n), 3);
  EXPECT_EQ(env.WriteOffsets(), (std::vector<std::int64_t>{4 + 2049}));
  env.failHeader = false;
  env.transfers.clear();
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 1), &n), 0);
  EXPECT_EQ(n, 2049 * 8);
  EXPECT_EQ(env.WriteOffsets(), (std::vector<std::int64_t>{4 + 2049, 0}));
  ASSERT_EQ(DataClose(&pair), 0);

  bitmap[1000] = 0xFF;
  bitmap[2048] = 0xFF;
  bitmap.push_back(0x80);
  EXPECT_EQ(ReadFileBytes("t.bmp"), BitmapImage(1, bitmap));
}

// Counts the reads of each descriptor.
class ReadCounter : public EnvWrapper {
 public:
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    ++reads;
    return EnvWrapper::Read(fd, buf);
  }
  int reads = 0;
};

TEST_F(DataFileTest, InsertsTakeTheLowestFreeRecordWhateverWasFreedBefore) {
  // Three bitmap pages, all in use; random frees and inserts, some of them
  // below the records inserted last, must always give the lowest free record.
  constexpr int kRecords = 5000 * 8;
  WriteFileBytes("t.bmp", BitmapImage(1, Bytes(5000, 0xFF)));
  WriteFileBytes("t.dat", Repeat(kRecords, 0));
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::set<std::int32_t> free;
  std::mt19937 rng(5);
  for (int op = 0; op < 3000; ++op) {
    if (free.empty() || rng() % 3 != 0) {
      const std::int32_t record = static_cast<std::int32_t>(rng() % kRecords);
      ASSERT_EQ(DataFreeRecord(pair, record), 0);
      free.insert(record);
    } else {
      std::int32_t number = -1;
      ASSERT_EQ(DataInsertRecord(pair, Record(1, 1), &number), 0);
      ASSERT_EQ(number, *free.begin()) << "op " << op;
      free.erase(free.begin());
    }
  }
  while (!free.empty()) {
    std::int32_t number = -1;
    ASSERT_EQ(DataInsertRecord(pair, Record(1, 1), &number), 0);
    ASSERT_EQ(number, *free.begin());
    free.erase(free.begin());
  }
  std::int32_t number = -1;
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 1), &number), 0);
  EXPECT_EQ(number, kRecords);  // everything in use again: the files grow
  ASSERT_EQ(DataClose(&pair), 0);
}

TEST_F(DataFileTest, InsertsReadNothingOfTheBitmapOnceItIsOpen) {
  // Bytes 0..4499 full, free records after them: the bitmap was read whole
  // when the pair was opened.
  Bytes bitmap(5000, 0xFF);
  for (std::size_t i = 4500; i < 5000; ++i) bitmap[i] = 0;
  WriteFileBytes("t.bmp", BitmapImage(1, bitmap));
  WriteFileBytes("t.dat", Repeat(5000 * 8, 0));
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  ReadCounter counter;
  ScopedEnv scoped(&counter);
  for (int i = 0; i < 100; ++i) {
    std::int32_t number = -1;
    ASSERT_EQ(DataInsertRecord(pair, Record(1, 1), &number), 0);
    EXPECT_EQ(number, 4500 * 8 + i);
  }
  EXPECT_EQ(counter.reads, 0);
  ASSERT_EQ(DataClose(&pair), 0);
}

// Reads of the bitmap file fail while `failing` is set.
class BitmapReadFault : public EnvWrapper {
 public:
  bool failing = false;
  int Open(const std::string& path, unsigned flags) override {
    const int fd = EnvWrapper::Open(path, flags);
    if (path.ends_with(".bmp")) bitmapFd_ = fd;
    return fd;
  }
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    return failing && fd == bitmapFd_ ? -1 : EnvWrapper::Read(fd, buf);
  }

 private:
  int bitmapFd_ = -1;
};

TEST_F(DataFileTest, BitmapThatCannotBeReadIsAFailureNotFreeRecords) {
  // Everything in use but record 20003: a bitmap read as zeros would offer
  // record 0, which is in use.  It cannot be opened; once open, it is not
  // read again.
  Bytes bitmap(3000, 0xFF);
  bitmap[2500] = 0xEF;
  WriteFileBytes("t.bmp", BitmapImage(1, bitmap));
  WriteFileBytes("t.dat", Repeat(24000, 1));
  BitmapReadFault env;
  ScopedEnv scoped(&env);
  DataFilePair pair;
  env.failing = true;
  EXPECT_EQ(DataOpen("t", &pair), status::kOpenFailed);
  env.failing = false;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t n = -1;
  env.failing = true;
  ASSERT_EQ(DataNextInUse(pair, 16384, &n), 0);
  EXPECT_EQ(n, 16384);
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 0x5A), &n), 0);
  EXPECT_EQ(n, 20003);
  env.failing = false;
  ASSERT_EQ(DataClose(&pair), 0);
  bitmap[2500] = 0xFF;
  EXPECT_EQ(ReadFileBytes("t.bmp"), BitmapImage(1, bitmap));
  const Bytes data = ReadFileBytes("t.dat");
  EXPECT_EQ(std::count(data.begin(), data.end(), 0x5A), 1);
}

TEST_F(DataFileTest, GrowthPastTheImageTakesALargerOne) {
  // 4092 full bitmap bytes fill the first image: the next group's byte
  // needs a larger one.
  constexpr std::size_t kFull = 4092;
  WriteFileBytes("t.bmp", BitmapImage(1, Bytes(kFull, 0xFF)));
  WriteFileBytes("t.dat", Repeat(kFull * 8, 0));
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t n;
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 9), &n), 0);
  EXPECT_EQ(n, static_cast<std::int32_t>(kFull * 8));
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 8), &n), 0);
  EXPECT_EQ(n, static_cast<std::int32_t>(kFull * 8 + 1));
  ASSERT_EQ(DataFreeRecord(pair, 3), 0);
  ASSERT_EQ(DataClose(&pair), 0);
  Bytes expected = Bytes(kFull, 0xFF);
  expected[0] = 0xEF;
  expected.push_back(0xC0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), BitmapImage(1, expected));
  EXPECT_EQ(ReadFileBytes("t.dat").size(), (kFull + 1) * 8);
}

TEST_F(DataFileTest, FullBitmapGivesCode6AndChangesNothing) {
  const Bytes bitmap = BitmapImage(1, Bytes(65535, 0xFF));
  const Bytes data = Repeat(65535 * 8, 0);
  WriteFileBytes("t.bmp", bitmap);
  WriteFileBytes("t.dat", data);
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t n;
  EXPECT_EQ(DataInsertRecord(pair, Record(1, 1), &n), status::kDataFull);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), bitmap);
  EXPECT_EQ(ReadFileBytes("t.dat"), data);
}

TEST_F(DataFileTest, FullDiskOnGrowthGivesCode3AndLeavesBothFilesUnchanged) {
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 100, &pair), 0);
  InsertMany(pair, 8, 100);
  ASSERT_EQ(DataClose(&pair), 0);
  const Bytes bitmap = ReadFileBytes("t.bmp");
  const Bytes data = ReadFileBytes("t.dat");

  FaultEnv env;
  ScopedEnv scoped(&env);
  env.freeBytes = 0;  // the data file's last cluster has 224 bytes of slack
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t n = -1;
  EXPECT_EQ(DataInsertRecord(pair, Record(100, 7), &n), status::kDiskFull);
  env.freeBytes = -1;
  env.failFreeSpace = true;  // a failing query counts as no space
  EXPECT_EQ(DataInsertRecord(pair, Record(100, 7), &n), status::kDiskFull);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), bitmap);
  EXPECT_EQ(ReadFileBytes("t.dat"), data);

  // Exactly the clusters needed (bitmap none, data 2): growth works.
  env.failFreeSpace = false;
  env.freeBytes = 2 * 512;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  ASSERT_EQ(DataInsertRecord(pair, Record(100, 7), &n), 0);
  EXPECT_EQ(n, 8);
  ASSERT_EQ(DataClose(&pair), 0);
}

TEST_F(DataFileTest, FullDiskOnCreateDeletesBothFiles) {
  FaultEnv env;
  ScopedEnv scoped(&env);
  env.freeBytes = 512;  // bitmap needs one cluster, data one more
  DataFilePair pair;
  EXPECT_EQ(DataCreate("t", 64, &pair), status::kDiskFull);
  EXPECT_EQ(pair.bitmapDescriptor, -1);
  EXPECT_EQ(pair.dataDescriptor, -1);
  EXPECT_FALSE(std::filesystem::exists("t.bmp"));
  EXPECT_FALSE(std::filesystem::exists("t.dat"));
  env.freeBytes = 1024;
  ASSERT_EQ(DataCreate("t", 64, &pair), 0);
  ASSERT_EQ(DataClose(&pair), 0);
}

TEST_F(DataFileTest, ShortWritesGiveCode3) {
  FaultEnv env;
  ScopedEnv scoped(&env);
  DataFilePair pair;

  // On create: the files are deleted again.
  env.writeLimit = 5 + 3 * 16;
  EXPECT_EQ(DataCreate("t", 16, &pair), status::kDiskFull);
  EXPECT_FALSE(std::filesystem::exists("t.bmp"));
  EXPECT_FALSE(std::filesystem::exists("t.dat"));
  env.writeLimit = -1;

  ASSERT_EQ(DataCreate("t", 16, &pair), 0);
  std::int32_t n;
  // A record write cut short leaves the record free.
  env.writeLimit = env.bytesWritten + 10;
  EXPECT_EQ(DataInsertRecord(pair, Record(16, 1), &n), status::kDiskFull);
  env.writeLimit = -1;
  ASSERT_EQ(DataInsertRecord(pair, Record(16, 2), &n), 0);
  EXPECT_EQ(n, 0);
  env.writeLimit = env.bytesWritten + 3;
  EXPECT_EQ(DataRewriteRecord(pair, Record(16, 3), 0), status::kDiskFull);
  env.writeLimit = -1;
  InsertMany(pair, 7, 16, 1);

  // Growth cut short: the bitmap still describes 8 records.
  // Rooms: nothing; one record; all eight records; also the dirty page;
  // also the new bitmap byte (the header write then stores nothing).
  for (std::int64_t room : {0, 16, 16 * 8, 16 * 8 + 1, 16 * 8 + 2}) {
    env.writeLimit = env.bytesWritten + room;
    EXPECT_EQ(DataInsertRecord(pair, Record(16, 4), &n), status::kDiskFull) << room;
    env.writeLimit = -1;
    Bytes header = ReadFileBytes("t.bmp");
    header.resize(4);
    EXPECT_EQ(header, (Bytes{16, 0, 1, 0})) << room;
  }
  ASSERT_EQ(DataInsertRecord(pair, Record(16, 5), &n), 0);
  EXPECT_EQ(n, 8);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), (Bytes{16, 0, 2, 0, 0xFF, 0x80}));
  EXPECT_EQ(ReadFileBytes("t.dat").size(), 16u * 16);

  // Writing back the bitmap at close cut short is reported.
  ASSERT_EQ(DataOpen("t", &pair), 0);
  ASSERT_EQ(DataFreeRecord(pair, 8), 0);
  env.writeLimit = env.bytesWritten;
  EXPECT_EQ(DataClose(&pair), -1);
}

TEST_F(DataFileTest, BadArgumentsAndClosedPairs) {
  DataFilePair pair;
  EXPECT_EQ(DataCreate("t", 0, &pair), status::kSyntax);
  EXPECT_EQ(DataCreate("t", 65536, &pair), status::kSyntax);
  EXPECT_FALSE(std::filesystem::exists("t.bmp"));
  EXPECT_EQ(DataOpen("missing", &pair), status::kOpenFailed);
  EXPECT_EQ(pair.bitmapDescriptor, -1);

  // The bitmap opens but the data file does not: the slot is given back.
  WriteFileBytes("half.bmp", BitmapImage(4, {0}));
  EXPECT_EQ(DataOpen("half", &pair), status::kOpenFailed);
  EXPECT_EQ(pair.bitmapDescriptor, -1);
  EXPECT_EQ(pair.dataDescriptor, -1);

  std::vector<std::byte> buffer(4);
  std::int32_t n;
  DataFilePair closed;
  EXPECT_EQ(DataReadRecord(closed, 0, buffer), status::kNotOpen);
  EXPECT_EQ(DataRewriteRecord(closed, buffer, 0), status::kNotOpen);
  EXPECT_EQ(DataInsertRecord(closed, buffer, &n), status::kNotOpen);
  EXPECT_EQ(DataFreeRecord(closed, 0), status::kNotOpen);
  EXPECT_EQ(DataNextRecord(closed, 0, buffer, &n), status::kNotOpen);
  EXPECT_EQ(DataRecordLength(closed), 0);
}

TEST_F(DataFileTest, AllocationFailuresGiveCode2) {
  DataFilePair pair;
  for (long n = 1; n <= 3; ++n) {  // data name, bitmap name, zero block
    AllocFailureSwitch::Arm(n);
    EXPECT_EQ(DataCreate("t", 8, &pair), status::kNoMemory) << n;
    AllocFailureSwitch::Disarm();
  }
  EXPECT_FALSE(std::filesystem::exists("t.bmp"));
  ASSERT_EQ(DataCreate("t", 8, &pair), 0);
  InsertMany(pair, 8, 8);
  std::int32_t n;
  AllocFailureSwitch::Arm(1);
  EXPECT_EQ(DataInsertRecord(pair, Record(8, 1), &n), status::kNoMemory);
  AllocFailureSwitch::Disarm();
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), (Bytes{8, 0, 1, 0, 0xFF}));
}

TEST_F(DataFileTest, DataFilesStayWithinTwoGigabytes) {
  // Records of 65535 bytes.  A bitmap of 8193 bytes counts records up to
  // 4,295,491,320 bytes, past the 2 GiB file positions can reach: refused.
  constexpr std::uint16_t kLength = 65535;
  WriteFileBytes("t.bmp", BitmapImage(kLength, Bytes(8193, 0)));
  WriteFileBytes("t.dat", {});
  std::error_code ec;
  std::filesystem::resize_file("t.dat", std::uint64_t{8193} * 8 * kLength, ec);
  if (ec) GTEST_SKIP() << "no sparse 4 GiB file here: " << ec.message();
  DataFilePair pair;
  EXPECT_EQ(DataOpen("t", &pair), status::kOpenFailed);

  // 4096 full bitmap bytes end at 2,147,450,880 bytes: the table opens, but
  // one more group of eight records would pass 2 GiB, so an insert finds
  // the data file full and neither file grows.
  const std::uint64_t extent = std::uint64_t{4096} * 8 * kLength;
  WriteFileBytes("t.bmp", BitmapImage(kLength, Bytes(4096, 0xFF)));
  std::filesystem::resize_file("t.dat", extent, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t n = -1;
  EXPECT_EQ(DataInsertRecord(pair, Record(kLength, 0x5C), &n), status::kDataFull);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(std::filesystem::file_size("t.dat"), extent);
  EXPECT_EQ(std::filesystem::file_size("t.bmp"), 4u + 4096u);
  std::filesystem::remove("t.dat");
}

struct SpaceCase {
  std::uint64_t bitmapSize, dataSize;
  std::uint32_t bitmapNeed, dataNeed;
  std::int64_t freeClusters;
  Status expected;
};

TEST_F(DataFileTest, DiskSpaceCheckCountsClustersBeyondTheSlack) {
  // 512-byte clusters.
  const SpaceCase cases[] = {
      {0, 0, 5, 8 * 20, 2, 0},  // one new cluster each
      {0, 0, 5, 8 * 20, 1, 3},
      {500, 500, 12, 12, 0, 0},  // both fit in the slack
      {500, 500, 13, 12, 0, 3},
      {500, 500, 13, 12, 1, 0},
      {512, 1024, 1, 1, 1, 3},  // whole clusters have no slack
      {512, 1024, 1, 1, 2, 0},
      {6, 320, 1, 8 * 65535, 1024, 0},  // 524280 - 192 bytes => 1024 clusters
      {6, 320, 1, 8 * 65535, 1023, 3},
      {6, 8, 1, 8 * 65535, 1023, 0},  // slack 504: 524280 - 504 => 1023 clusters
  };
  FaultEnv env;
  ScopedEnv scoped(&env);
  for (const SpaceCase& c : cases) {
    WriteFileBytes("b", Bytes(c.bitmapSize, 0));
    WriteFileBytes("d", Bytes(c.dataSize, 0));
    File b = File::Open("b", kOpenRead);
    File d = File::Open("d", kOpenRead);
    env.freeBytes = c.freeClusters * 512;
    EXPECT_EQ(DiskSpaceCheck(b.fd(), d.fd(), c.bitmapNeed, c.dataNeed), c.expected)
        << c.bitmapSize << " " << c.dataSize << " " << c.bitmapNeed << " " << c.dataNeed << " "
        << c.freeClusters;
  }
  File b = File::Open("b", kOpenRead);
  EXPECT_EQ(DiskSpaceCheck(b.fd(), -1, 1, 1), status::kDiskFull);  // size query fails
}

}  // namespace
}  // namespace velm

namespace velm {
namespace {

// Records of length 1: the i-th holds first + i.
std::vector<std::byte> Numbered(std::size_t count, std::uint8_t first) {
  std::vector<std::byte> records(count);
  for (std::size_t i = 0; i < count; ++i) records[i] = std::byte(first + i);
  return records;
}

TEST_F(DataFileTest, AppendedRecordsFollowTheLastInUseAndGrowTheFilesAtOnce) {
  // Records 1 and 3 in use, 0 and 2 free: the run starts at 4 and leaves
  // the free records before it alone.
  WriteFileBytes("t.bmp", BitmapImage(1, {0x50}));
  WriteFileBytes("t.dat", Repeat(8, 0xEE));
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t first = -1;
  ASSERT_EQ(DataAppendRecords(pair, Numbered(13, 1), &first), 0);
  EXPECT_EQ(first, 4);
  std::int32_t lowest = -1;
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 0x77), &lowest), 0);
  EXPECT_EQ(lowest, 0);
  ASSERT_EQ(DataClose(&pair), 0);
  // Records 4..16 in use: three bitmap bytes, 24 records in the data file.
  EXPECT_EQ(ReadFileBytes("t.bmp"), BitmapImage(1, {0xD0 | 0x0F, 0xFF, 0x80}));
  Bytes data = {0x77, 0xEE, 0xEE, 0xEE};
  for (std::uint8_t i = 1; i <= 13; ++i) data.push_back(i);
  data.resize(24, 0);
  EXPECT_EQ(ReadFileBytes("t.dat"), data);
}

TEST_F(DataFileTest, AppendedRunGrowsTheBitmapByManyBytes) {
  // An empty table: the run starts at record 0 and covers 2048 + 2 bitmap
  // bytes.
  DataFilePair pair;
  ASSERT_EQ(DataCreate("t", 1, &pair), 0);
  const std::size_t count = 2050 * 8 - 3;
  std::int32_t first = -1;
  ASSERT_EQ(DataAppendRecords(pair, Numbered(count, 0), &first), 0);
  EXPECT_EQ(first, 0);
  std::int32_t next = -1;
  ASSERT_EQ(DataInsertRecord(pair, Record(1, 0x77), &next), 0);
  EXPECT_EQ(next, static_cast<std::int32_t>(count));
  ASSERT_EQ(DataClose(&pair), 0);
  Bytes bitmap(2050, 0xFF);
  bitmap.back() = 0xFC;  // 5 of the last 8 appended, then the insert
  EXPECT_EQ(ReadFileBytes("t.bmp"), BitmapImage(1, bitmap));
  EXPECT_EQ(ReadFileBytes("t.dat").size(), 2050u * 8);
}

TEST_F(DataFileTest, AppendPastTheLimitsOrTheDiskChangesNothing) {
  // A bitmap one byte short of full takes eight more records, not nine.
  WriteFileBytes("t.bmp", BitmapImage(1, Bytes(65534, 0xFF)));
  WriteFileBytes("t.dat", Repeat(65534 * 8, 0));
  const Bytes bitmap = ReadFileBytes("t.bmp");
  DataFilePair pair;
  ASSERT_EQ(DataOpen("t", &pair), 0);
  std::int32_t first;
  EXPECT_EQ(DataAppendRecords(pair, Numbered(9, 1), &first), status::kDataFull);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), bitmap);
  EXPECT_EQ(ReadFileBytes("t.dat"), Repeat(65534 * 8, 0));

  // Eight full records of 100 bytes leave 224 bytes of slack in the data
  // file's last 512-byte cluster: eight more need two clusters.
  ASSERT_EQ(DataCreate("u", 100, &pair), 0);
  InsertMany(pair, 8, 100);
  ASSERT_EQ(DataClose(&pair), 0);
  const Bytes uBitmap = ReadFileBytes("u.bmp");
  const Bytes uData = ReadFileBytes("u.dat");
  FaultEnv env;
  ScopedEnv scoped(&env);
  env.freeBytes = 512;
  ASSERT_EQ(DataOpen("u", &pair), 0);
  EXPECT_EQ(DataAppendRecords(pair, std::vector<std::byte>(800, std::byte{7}), &first),
            status::kDiskFull);
  ASSERT_EQ(DataClose(&pair), 0);
  EXPECT_EQ(ReadFileBytes("u.bmp"), uBitmap);
  EXPECT_EQ(ReadFileBytes("u.dat"), uData);
  env.freeBytes = 2 * 512;
  ASSERT_EQ(DataOpen("u", &pair), 0);
  EXPECT_EQ(DataAppendRecords(pair, std::vector<std::byte>(800, std::byte{7}), &first), 0);
  EXPECT_EQ(first, 8);
  ASSERT_EQ(DataClose(&pair), 0);
}

}  // namespace
}  // namespace velm
