#include "common/statement_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_locks.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string FileText(const std::string& path) {
  const std::vector<std::uint8_t> bytes = testing::ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

// Counts the reads and length queries that reach the file system, and
// fails them on demand.
class CountingEnv : public EnvWrapper {
 public:
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    ++reads;
    return failReads ? -1 : EnvWrapper::Read(fd, buf);
  }
  std::int64_t Length(int fd) override {
    ++lengths;
    return failLength ? -1 : EnvWrapper::Length(fd);
  }
  bool Discard(int fd, std::int64_t offset, std::int64_t length) override {
    ++discards;
    return EnvWrapper::Discard(fd, offset, length);
  }
  int discards = 0;
  int reads = 0;
  int lengths = 0;
  bool failReads = false;
  bool failLength = false;
};

class StatementJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MakeFile("a", "0123456789");
    b_ = MakeFile("b", "abcdefghij");
    journal_.Begin();
  }
  void TearDown() override {
    journal_.End();
    static_cast<void>(env_.Close(a_));
    static_cast<void>(env_.Close(b_));
  }

  int MakeFile(const std::string& name, std::string_view text) {
    const int fd = env_.Open(name, kOpenReadWrite | kOpenCreate | kOpenTruncate);
    EXPECT_EQ(env_.WriteAt(fd, 0, Bytes(text)), static_cast<std::int64_t>(text.size()));
    return fd;
  }

  // What the write hooks do: keep the old bytes, then write.
  bool Write(int fd, std::int64_t offset, std::string_view text) {
    const auto size = static_cast<std::int64_t>(text.size());
    if (!journal_.Save(fd, offset, size)) return false;
    return env_.WriteAt(fd, offset, Bytes(text)) == size;
  }

  testing::ScopedTempDir dir_;
  CountingEnv env_;
  ScopedEnv scoped_{&env_};
  StatementJournal journal_;
  int a_ = -1;
  int b_ = -1;
};

TEST_F(StatementJournalTest, KeepsEachRangeOnceAndRollsBackToTheFirstBytes) {
  ASSERT_TRUE(Write(a_, 2, "XXXX"));    // 2..6
  ASSERT_TRUE(Write(a_, 4, "YYYY"));    // 4..8: only 6..8 is new
  ASSERT_TRUE(Write(a_, 3, "ZZ"));      // inside what is kept
  ASSERT_TRUE(Write(a_, 8, "W"));       // joins the kept range
  EXPECT_EQ(journal_.keptBytes(), 7u);  // 2..9, each byte once
  EXPECT_EQ(FileText("a"), "01XZZYYYW9");
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), "0123456789");
  EXPECT_EQ(journal_.keptBytes(), 0u);
}

TEST_F(StatementJournalTest, RangesWrittenInAnyOrderAreKeptOnce) {
  // 200 bytes, written one byte at a time in a scattered order, then over
  // all of them and past the end.
  std::string original;
  for (int i = 0; i < 200; ++i) original += static_cast<char>('A' + i % 26);
  ASSERT_EQ(env_.WriteAt(a_, 0, Bytes(original)), 200);
  for (int i = 0; i < 200; i += 2) ASSERT_TRUE(Write(a_, (i * 37) % 200, "x"));
  EXPECT_EQ(journal_.keptBytes(), 100u);
  ASSERT_TRUE(Write(a_, 150, std::string(100, 'y')));
  ASSERT_TRUE(Write(a_, 0, std::string(160, 'z')));
  EXPECT_EQ(journal_.keptBytes(), 200u);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), original);
}

TEST_F(StatementJournalTest, OfferedBytesSpareTheRead) {
  const int before = env_.reads;
  const auto offered = [](std::int64_t at, std::span<std::byte> out) {
    const std::string_view present = "0123456789";
    std::memcpy(out.data(), present.data() + at, out.size());
    return static_cast<std::int64_t>(out.size());
  };
  ASSERT_TRUE(journal_.Save(a_, 1, 3, offered));
  ASSERT_EQ(env_.WriteAt(a_, 1, Bytes("abc")), 3);
  // A range partly kept asks the reader for the new part alone.
  std::vector<std::pair<std::int64_t, std::size_t>> asked;
  const auto recording = [&](std::int64_t at, std::span<std::byte> out) {
    asked.emplace_back(at, out.size());
    return offered(at, out);
  };
  ASSERT_TRUE(journal_.Save(a_, 2, 5, recording));
  ASSERT_EQ(env_.WriteAt(a_, 2, Bytes("defgh")), 5);
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::size_t>>{{4, 3}}));
  EXPECT_EQ(env_.reads, before);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), "0123456789");
}

TEST_F(StatementJournalTest, ManyRangesOverSeveralChunksAllComeBack) {
  // Over a megabyte of old bytes in pieces of odd sizes, kept in scattered
  // order, with a piece larger than a chunk among them.
  std::string original;
  for (int i = 0; i < (3 << 19); ++i) original += static_cast<char>('a' + (i * 7 + i / 977) % 26);
  const auto size = static_cast<std::int64_t>(original.size());
  ASSERT_EQ(env_.WriteAt(b_, 0, Bytes(original)), size);
  for (std::int64_t i = 0; i < 1500; ++i) {
    const std::int64_t at = (i * 7919 * 1000) % (size - 1000);
    ASSERT_TRUE(Write(b_, at, std::string(static_cast<std::size_t>(300 + i % 700), '#')));
  }
  ASSERT_TRUE(Write(b_, 100, std::string(600 << 10, '%')));
  EXPECT_GT(journal_.keptBytes(), std::size_t{600} << 10);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("b"), original);
}

TEST_F(StatementJournalTest, AppendedBytesAreCutNotKept) {
  ASSERT_TRUE(Write(a_, 8, "ABCDEF"));  // 8..14: two old bytes, four new
  EXPECT_EQ(journal_.keptBytes(), 2u);
  ASSERT_TRUE(Write(b_, 10, "tail"));  // wholly past the end
  ASSERT_TRUE(Write(b_, 0, "A"));
  EXPECT_EQ(journal_.keptBytes(), 3u);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), "0123456789");
  EXPECT_EQ(FileText("b"), "abcdefghij");
}

TEST_F(StatementJournalTest, NotedLengthSparesTheQueryAndClipsTheRead) {
  journal_.NoteLength(a_, 10);
  const int lengths = env_.lengths;
  const int reads = env_.reads;
  ASSERT_TRUE(Write(a_, 10, "12345678"));  // an append: nothing to read
  EXPECT_EQ(env_.reads, reads);
  EXPECT_EQ(env_.lengths, lengths);
  EXPECT_EQ(journal_.keptBytes(), 0u);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), "0123456789");
}

TEST_F(StatementJournalTest, OldBytesThatCannotBeHadRefuseTheWrite) {
  env_.failReads = true;
  EXPECT_FALSE(Write(a_, 0, "X"));
  env_.failReads = false;
  env_.failLength = true;
  EXPECT_FALSE(Write(b_, 10, "X"));  // the end cannot be confirmed
  env_.failLength = false;
  EXPECT_EQ(FileText("a"), "0123456789");
  EXPECT_EQ(FileText("b"), "abcdefghij");
  // A reader that falls short inside a file of known length has failed.
  journal_.NoteLength(a_, 10);
  EXPECT_FALSE(
      journal_.Save(a_, 0, 4, [](std::int64_t, std::span<std::byte>) { return std::int64_t{2}; }));
}

TEST_F(StatementJournalTest, FilesOpenedAgainAreRolledBackThroughTheirNewDescriptors) {
  ASSERT_TRUE(Write(a_, 0, "AAAAAAAAAAAAAAAA"));  // grown to 16 bytes
  ASSERT_TRUE(Write(b_, 5, "B"));
  ASSERT_EQ(env_.Close(a_), 0);
  ASSERT_EQ(env_.Close(b_), 0);
  // The new descriptors may well be the old numbers swapped.
  const int b = env_.Open("b", kOpenReadWrite);
  const int a = env_.Open("a", kOpenReadWrite);
  const std::pair<int, int> moves[] = {{a_, a}, {b_, b}};
  a_ = a;
  b_ = b;
  journal_.Redirect(moves);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), "0123456789");
  EXPECT_EQ(FileText("b"), "abcdefghij");
}

TEST_F(StatementJournalTest, OutsideAStatementNothingIsKept) {
  journal_.End();
  const int reads = env_.reads;
  ASSERT_TRUE(Write(a_, 0, "XY"));
  EXPECT_EQ(env_.reads, reads);
  EXPECT_EQ(journal_.keptBytes(), 0u);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), "XY23456789");
  journal_.Begin();
}

TEST_F(StatementJournalTest, MemoryStaysForTheNextStatementUpToItsLimit) {
  ASSERT_TRUE(Write(a_, 0, "ABCDEFGHIJ"));
  const std::size_t capacity = journal_.capacityBytes();
  ASSERT_GE(capacity, 10u);
  journal_.End();
  journal_.Begin();
  EXPECT_EQ(journal_.keptBytes(), 0u);
  EXPECT_EQ(journal_.capacityBytes(), capacity);
  ASSERT_TRUE(Write(a_, 0, "0123456789"));  // the file holds ABC.. now
  EXPECT_EQ(journal_.capacityBytes(), capacity);
  EXPECT_TRUE(journal_.Rollback());
  EXPECT_EQ(FileText("a"), "ABCDEFGHIJ");

  // A statement that kept more than the limit gives it back at its end.
  const std::string big(kKeptJournalBytes + 1, 'q');
  ASSERT_EQ(env_.WriteAt(b_, 0, Bytes(big)), static_cast<std::int64_t>(big.size()));
  ASSERT_TRUE(Write(b_, 0, big));
  journal_.End();
  EXPECT_LE(journal_.capacityBytes(), kKeptJournalBytes);
  journal_.Begin();
}

// With the table's journal file attached, the old bytes of the table's
// files are read straight into it and kept nowhere else; an undo in the
// same run and a roll-back by a later run both take them from there.
TEST_F(StatementJournalTest, TableFilesAreKeptOnceInTheJournalOnDisk) {
  LockHold hold;
  ASSERT_EQ(TheRunLocks().Acquire("t.jnl", LockMode::kExclusive, 0, true, &hold), status::kOk);
  DiskJournal& disk = journal_.disk();

  // c's pieces are large enough to be written to the journal file rather
  // than stored through its mapping.
  const std::string big(std::size_t{40} << 10, 'c');
  const int c = MakeFile("c", big);
  const std::string wide(kJournalWrittenBytes + 100, 'w');
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "undone");
    journal_.Begin();
    disk.Attach(hold.fd, false);
    disk.NameFile(a_, kJournalTagData);
    disk.NameFile(c, kJournalTagBitmap);
    ASSERT_TRUE(Write(a_, 2, "XXXX"));
    ASSERT_TRUE(Write(b_, 0, "Q"));  // not a file of the table: kept in memory
    ASSERT_TRUE(Write(c, 100, wide));
    ASSERT_TRUE(Write(a_, 8, "YY"));  // grows the file: its length is kept
    EXPECT_EQ(journal_.keptBytes(), 1u);
    EXPECT_EQ(journal_.keptRanges(), 4u);
    if (killed) {
      // The next run finds the bytes in the file.
      disk.Detach();
      ASSERT_TRUE(JournalIsLive(hold.fd));
      ASSERT_TRUE(RollBackJournal(
          hold.fd,
          [](int tag) {
            return CurrentEnv().Open(tag == kJournalTagData ? "a" : "c", kOpenReadWrite);
          },
          false));
      ASSERT_TRUE(Write(b_, 0, "a"));
    } else {
      EXPECT_TRUE(journal_.Rollback());
    }
    EXPECT_FALSE(JournalIsLive(hold.fd));
    EXPECT_EQ(FileText("a"), "0123456789");
    EXPECT_EQ(FileText("b"), "abcdefghij");
    EXPECT_EQ(FileText("c"), big);
  }
  static_cast<void>(env_.Close(c));
  TheRunLocks().ReleaseAll();
}

// The journal's records are cleared when the statement ends; a large one
// gives its storage back instead of being overwritten with zeros.
TEST_F(StatementJournalTest, EndingALargeJournalDiscardsItsRecords) {
  LockHold hold;
  ASSERT_EQ(TheRunLocks().Acquire("t.jnl", LockMode::kExclusive, 0, true, &hold), status::kOk);
  const std::string big(std::size_t{3} << 20, 'q');
  ASSERT_EQ(env_.WriteAt(b_, 0, Bytes(big)), static_cast<std::int64_t>(big.size()));
  for (const std::size_t size : {std::size_t{10}, big.size()}) {
    SCOPED_TRACE(size);
    journal_.Begin();
    journal_.disk().Attach(hold.fd, false);
    journal_.disk().NameFile(b_, kJournalTagData);
    ASSERT_TRUE(Write(b_, 0, std::string(size, 'z')));
    const int discardsBefore = env_.discards;
    journal_.End();
    EXPECT_EQ(env_.discards - discardsBefore, size > 1000 ? 1 : 0);
    const std::string journal = FileText("t.jnl");
    EXPECT_EQ(journal.find_first_not_of('\0', 24), std::string::npos);
    ASSERT_TRUE(Write(b_, 0, big));  // put back for the next round
  }
  journal_.Begin();
  TheRunLocks().ReleaseAll();
}

}  // namespace
}  // namespace velm
