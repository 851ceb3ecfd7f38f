#include "driver/statement_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_state.h"
#include "tests/driver/capture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

// The input as a stream: a temporary file (read through its descriptor) or
// a memory stream (no descriptor; read with fread).
class Input {
 public:
  Input(const std::string& bytes, bool memory) {
    if (memory) {
      data_ = bytes;
      file_ = ::fmemopen(data_.data(), data_.size(), "r");
      if (data_.empty()) file_ = std::tmpfile();  // fmemopen refuses size 0
    } else {
      file_ = std::tmpfile();
      std::fwrite(bytes.data(), 1, bytes.size(), file_);
      std::rewind(file_);
    }
  }
  ~Input() { std::fclose(file_); }
  std::FILE* get() const { return file_; }

 private:
  std::string data_;
  std::FILE* file_;
};

// Statements of `bytes` up to the first empty one (inclusive of a refusal,
// shown as "<none>").
std::vector<std::string> ReadAll(const std::string& bytes, bool memory) {
  Input in(bytes, memory);
  StatementReader reader;
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    std::optional<std::string_view> s = reader.ReadStatement(in.get());
    if (!s) {
      out.push_back("<none>");
      continue;
    }
    EXPECT_EQ(s->data()[s->size()], '\0');
    if (s->empty()) return out;
    out.emplace_back(*s);
  }
  ADD_FAILURE() << "no end of input";
  return out;
}

using V = std::vector<std::string>;

class StatementReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ResetDriver(); }
  std::vector<std::string> Read(const std::string& bytes) { return ReadAll(bytes, GetParam()); }
};

TEST_P(StatementReaderTest, CutsStatements) {
  struct Case {
    std::string input;
    V statements;
  } cases[] = {
      {"", {}},
      {"select * from t;\n", {"select * from t", "\n"}},
      {"select * from t;", {"select * from t"}},
      {";;;a;;;b;;", {"a", "b"}},
      {"a", {"a"}},  // the last statement needs no ";"
      {"\r\n\tx;", {"\r\n\tx"}},
      // Comments: a line that starts with "#" goes whole; a "#" in a line
      // drops the rest, and the line end that closes it.
      {"# note\na;", {"a"}},
      {"a # note\nb;", {"a b"}},
      {"a#x\n#y\nb", {"ab"}},
      {"delete from t # old rows; keep\n", {"delete from t ", " keep\n"}},
      {"# only a comment", {}},
      // Escapes.
      {"a\\;b;", {"a;b"}},
      {"a\\\\b", {"a\\b"}},
      {"a\\xb", {"axb"}},
      {"a\\#b", {"a#b"}},
      {"a\\\\;b", {"a\\", "b"}},
      {"a\\\\\\;b", {"a\\;b"}},
      {"a\\", {"a"}},
      {"a\\\nb", {"a\nb"}},
      // An escape inside a comment does nothing; the comment's ";" still ends.
      {"a#\\;b\nc", {"a", "b\nc"}},
      {"a#\\\nb", {"ab"}},
      // Shift-JIS second bytes equal to \, # and ; are plain bytes.
      {"a\x95\x5C;b", {"a\x95\x5C", "b"}},
      {"\x95\x5C\\;", {"\x95\x5C;"}},
      {"\x81#x;", {"\x81#x"}},
      {"\x81;x;y", {"\x81;x", "y"}},
      {"\x81\x81#x\ny", {"\x81\x81y"}},  // the third byte starts a comment
      // A line end after a first byte ends a comment all the same.
      {"#\x81\nb", {"b"}},
      // Half-width katakana are single bytes: the ";" after one ends.
      {"\xB1;b", {"\xB1", "b"}},
      // 0xFF ends the statement; the next goes on after it.
      {"ab\xFF"
       "cd;ef",
       {"ab", "cd", "ef"}},
      {"\x81\xFF"
       "c",
       {"\x81", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.input), c.statements) << "input: " << c.input;
  }
}

TEST_P(StatementReaderTest, LongestStatementIs4095Bytes) {
  testing::CapturedStream err(stderr);
  EXPECT_EQ(Read(std::string(4095, 'a') + ";b"), (V{std::string(4095, 'a'), "b"}));
  EXPECT_EQ(err.Text(), "");
  // Comments and escapes do not count; only stored bytes do.
  EXPECT_EQ(Read("#x\n" + std::string(4094, 'a') + "\\\\"), (V{std::string(4094, 'a') + "\\"}));
  EXPECT_EQ(err.Text(), "");
  // 4096 bytes are refused; the bytes after that point stay unread, and the
  // following calls carry on from there.
  EXPECT_EQ(Read(std::string(4096, 'a') + "bc;d"), (V{"<none>", "bc", "d"}));
  EXPECT_EQ(err.Text(),
            "\n\x82\x72\x82\x70\x82\x6B\x95\xB6\x82\xAA\x92\xB7\x82\xB7\x82\xAC\x82\xDC"
            "\x82\xB7\n");
}

TEST_P(StatementReaderTest, ReadAheadCarriesAcrossStatementsAndRefills) {
  // Statements that straddle the 4096-byte read-ahead boundary.
  std::string input;
  V expected;
  for (int i = 0; i < 300; ++i) {
    std::string s =
        "insert into t" + std::to_string(i) + " values (\"" + std::string(i % 50, 'x') + "\")";
    input += s + ";\n";
    expected.push_back(i == 0 ? s : "\n" + s);
  }
  expected.push_back("\n");
  EXPECT_EQ(Read(input), expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, StatementReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "File"; });

TEST(StatementReader, InputExhaustedGivesEmptyAtOnce) {
  Input in("a", false);
  StatementReader reader;
  EXPECT_EQ(reader.ReadStatement(in.get()), "a");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.ReadStatement(in.get()), "");
  EXPECT_EQ(reader.ReadInputByte(in.get()), StatementReader::kNoByte);
}

TEST(StatementReader, ReadInputByteGivesUnsignedBytes) {
  Input in(std::string("\x00\x80\xFE", 3), false);
  StatementReader reader;
  EXPECT_EQ(reader.ReadInputByte(in.get()), 0x00);
  EXPECT_EQ(reader.ReadInputByte(in.get()), 0x80);
  EXPECT_EQ(reader.ReadInputByte(in.get()), 0xFE);
  EXPECT_EQ(reader.ReadInputByte(in.get()), 0xFF);
}

// A pipe delivers the input in pieces as they are written: statements, an
// escape, a comment and a double-byte character cut across the pieces come
// out as from one piece.
TEST(StatementReader, InputArrivingInPiecesFromAPipe) {
  ResetDriver();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    for (std::string_view piece :
         {"crea", "te t", "\\", ";x;dr", "op #", "c;\n", "\x95", "\x5C", ";"}) {
      EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  std::FILE* in = ::fdopen(fds[0], "r");
  StatementReader reader;
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) {
    std::optional<std::string_view> s = reader.ReadStatement(in);
    ASSERT_TRUE(s.has_value());
    if (s->empty()) break;
    out.emplace_back(*s);
  }
  writer.join();
  std::fclose(in);
  EXPECT_EQ(out, (V{"create t;x", "drop ", "\n\x95\x5C"}));
}

// A statement whose end has not been read when Ctrl-C is pressed is not
// returned: the reader reads no further and answers an empty text.
TEST(StatementReader, CtrlCDropsAHalfReadStatement) {
  ResetDriver();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "select a;select b", 17), 17);
  std::FILE* in = ::fdopen(fds[0], "r");
  StatementReader reader;
  EXPECT_EQ(reader.ReadStatement(in), "select a");
  Driver().interruptFlag = 1;
  EXPECT_EQ(reader.ReadStatement(in), "");  // "select b" was not finished
  EXPECT_EQ(TakeInterrupt(), 1);            // the flag is left for the driver
  std::fclose(in);
  ::close(fds[1]);
}

}  // namespace
}  // namespace velm
