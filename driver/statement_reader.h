// StatementReader: cuts the input text of VELMSQL into statements.
//
// Bytes come from the input stream through a 4096-byte read-ahead buffer
// that persists from one statement to the next.  A statement ends at ";"
// (not stored; a ";" with nothing stored yet is ignored) or at the end of the
// input.  "#" starts a comment up to the line end, which is dropped with it.
// A backslash escapes ";", "#" and itself and is dropped before any other
// byte.  The second byte of a Shift-JIS character is stored as it is and
// never taken for one of these special bytes.  A byte 0xFF ends the
// statement as if the input ended there.  Quotes are not looked at.
//
// A read cut short by Ctrl-C (the driver's interrupt flag is set) ends the
// input; the half-read statement is dropped rather than returned, so that
// nothing is executed that the user did not finish typing.
//
// After ReadUtf8(), the input is UTF-8 text, converted to CP932 as it is
// read.  A character without a CP932 form (or bytes that are not UTF-8)
// ends the input there: the statement it is in is refused with a message
// naming its line, and never returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "common/text_encoding.h"

namespace velm {

class StatementReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // Longest statement: one byte less than the buffer, for the closing zero.
  static constexpr std::size_t kMaxStatement = kBufferSize - 1;
  // ReadInputByte's answer when no byte is left.
  static constexpr int kNoByte = 0xFF;

  StatementReader() = default;
  StatementReader(const StatementReader&) = delete;
  StatementReader& operator=(const StatementReader&) = delete;

  // Next byte of `in` (0..255), or kNoByte when none is left.
  // REQUIRES: the same stream at every call until Reset().
  int ReadInputByte(std::FILE* in) {
    if (!endOfInput_ && position_ == fill_) Fill(in);
    return position_ < fill_ ? readAhead_[position_++] : kNoByte;
  }

  // The next statement: its text (empty once the input is exhausted), which
  // stays valid, and zero-terminated, until the next call; or nullopt when
  // the statement was longer than kMaxStatement bytes, after the message has
  // been reported.
  // REQUIRES: the same stream at every call until Reset().
  [[nodiscard]] std::optional<std::string_view> ReadStatement(std::FILE* in);

  // Forgets the read-ahead bytes and the end of the input, for a new stream.
  void Reset();

  // True when the next statement can be read without waiting: bytes other
  // than blanks and line ends are left in the read-ahead buffer, the input
  // has ended, or `in` has bytes ready (asked of the system only then).
  [[nodiscard]] bool InputPending(std::FILE* in) const;

  // Reads the input as UTF-8 from now on.  False when the C library cannot
  // convert UTF-8 to CP932.
  [[nodiscard]] bool ReadUtf8();
  // Reads the input as it is (CP932) again, as at the start.
  void ReadCp932() { fromUtf8_.reset(); }

 private:
  void Fill(std::FILE* in);
  void FillRaw(std::FILE* in, std::size_t size);
  // Converts the bytes just read from UTF-8 to CP932 in place.
  void ConvertFill();

  std::array<unsigned char, kBufferSize> readAhead_{};
  std::size_t fill_ = kBufferSize;
  std::size_t position_ = kBufferSize;
  bool endOfInput_ = false;
  bool interrupted_ = false;                 // the last fill was cut by Ctrl-C
  std::unique_ptr<TextConverter> fromUtf8_;  // set by ReadUtf8()
  long linesRead_ = 0;                       // line ends of the input converted so far
  long badLine_ = 0;  // line of a character that could not be converted, or 0
  std::array<char, kBufferSize> statement_{};
};

}  // namespace velm
