#include "driver/statement_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/run_locks.h"
#include "driver/driver_state.h"
#include "driver/messages.h"
#include "driver/report_error.h"
#include "driver/tokenizer.h"

namespace velm {

void StatementReader::Reset() {
  fill_ = kBufferSize;
  position_ = kBufferSize;
  endOfInput_ = false;
  interrupted_ = false;
  linesRead_ = 0;
  badLine_ = 0;
  if (fromUtf8_ != nullptr) fromUtf8_->Reset();
}

// Reads up to kBufferSize bytes.  A stream with a descriptor is read with one
// read() call, which returns what is available, so that a statement typed at
// a terminal runs as soon as its line is entered.  A read that fails without
// delivering a byte leaves the buffer empty, which the reader takes as the
// end of the input for this statement.
bool StatementReader::InputPending(std::FILE* in) const {
  if (endOfInput_) return true;
  // The line end after the last statement does not make a statement.
  for (std::size_t i = position_; i < fill_; ++i) {
    const unsigned char c = readAhead_[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  const int fd = ::fileno(in);
  if (fd < 0) return true;  // a stream in memory never waits
  struct pollfd ready = {fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

bool StatementReader::ReadUtf8() {
  fromUtf8_ = std::make_unique<TextConverter>(TextConverter::Direction::kUtf8ToCp932);
  if (fromUtf8_->ok()) return true;
  fromUtf8_.reset();
  return false;
}

void StatementReader::Fill(std::FILE* in) {
  if (fromUtf8_ == nullptr) {
    FillRaw(in, readAhead_.size());
    return;
  }
  if (badLine_ != 0) {  // the text stopped at a character that cannot be read
    position_ = fill_ = 0;
    endOfInput_ = true;
    return;
  }
  // The CP932 form of a UTF-8 text is never longer than the text; the room
  // left is for the start of a character held back from the last read.
  FillRaw(in, readAhead_.size() - 4);
  ConvertFill();
}

void StatementReader::ConvertFill() {
  const std::string_view raw(reinterpret_cast<const char*>(readAhead_.data()), fill_);
  std::string converted;
  std::ptrdiff_t bad = 0;
  const bool ok = fromUtf8_->Convert(raw, &converted, endOfInput_, &bad);
  const std::size_t good =
      ok ? raw.size() : static_cast<std::size_t>(std::max<std::ptrdiff_t>(bad, 0));
  const long lines = static_cast<long>(
      std::count(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(good), '\n'));
  if (!ok) {
    badLine_ = linesRead_ + lines + 1;
    endOfInput_ = false;  // the next fill ends the input and the statement
  }
  linesRead_ += lines;
  std::memcpy(readAhead_.data(), converted.data(), converted.size());
  fill_ = converted.size();
}

void StatementReader::FillRaw(std::FILE* in, std::size_t size) {
  position_ = 0;
  fill_ = 0;
  interrupted_ = false;
  if (Driver().interruptFlag) {  // Ctrl-C already pressed: read no further
    interrupted_ = true;
    return;
  }
  int fd = ::fileno(in);
  if (fd < 0) {  // a stream without a descriptor (e.g. memory)
    fill_ = std::fread(readAhead_.data(), 1, size, in);
    if (std::feof(in)) endOfInput_ = true;
    if (std::ferror(in)) {
      interrupted_ = Driver().interruptFlag != 0;
      std::clearerr(in);
    }
    return;
  }
  // Input that must be waited for (a terminal, a pipe with nothing in it
  // yet): no table stays locked while the run waits, so that another run
  // may use them meanwhile.
  struct pollfd ready = {fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) == 0) TheRunLocks().ReleaseAll();
  for (;;) {
    ssize_t n = ::read(fd, readAhead_.data(), size);
    if (n > 0) {
      fill_ = static_cast<std::size_t>(n);
      return;
    }
    if (n == 0) {
      // The end of the input may race with a Ctrl-C (the terminal closed,
      // the writer gone): the interrupt wins, and the tail is not run.
      endOfInput_ = true;
      interrupted_ = Driver().interruptFlag != 0;
      return;
    }
    if (errno != EINTR) return;
    if (Driver().interruptFlag) {
      interrupted_ = true;
      return;
    }
  }
}

std::optional<std::string_view> StatementReader::ReadStatement(std::FILE* in) {
  std::size_t n = 0;
  bool escape = false;
  bool comment = false;
  int doubleByte = 0;  // 0 single-byte, 1 first byte, 2 second byte
  for (;;) {
    int ch = ReadInputByte(in);
    if (doubleByte == 1) {
      doubleByte = 2;
    } else {
      doubleByte = IsShiftJisLeadByte(static_cast<unsigned char>(ch)) ? 1 : 0;
    }
    const bool single = doubleByte == 0;
    bool store = false;
    if (ch == kNoByte) {
      if (badLine_ != 0 && position_ >= fill_) {
        // The statement holds a character that has no CP932 form: it is
        // refused whole, and nothing after it is read.
        char message[160];
        std::snprintf(message, sizeof message, msg::kUnconvertibleCharacter.data(), badLine_);
        ReportError(-1, message);
        return std::nullopt;
      }
      if (interrupted_) n = 0;  // drop a statement cut by Ctrl-C
      break;
    } else if (ch == '\\' && single) {
      if (escape && !comment) {
        store = true;
        escape = false;
      } else {
        escape = true;
      }
    } else if (ch == '#' && single) {
      if (escape && !comment) {
        store = true;
      } else {
        comment = true;
      }
    } else if (ch == '\n') {
      if (comment) {
        comment = false;
      } else {
        store = true;
      }
    } else if (ch == ';' && single) {
      if (escape && !comment) {
        store = true;
      } else if (n > 0) {
        break;
      }
    } else {
      store = !comment;
    }
    if (ch != '\\') escape = false;
    if (store) {
      statement_[n++] = static_cast<char>(ch);
      if (n == kBufferSize) {
        ReportError(-1, msg::kStatementTooLong);
        return std::nullopt;
      }
    }
  }
  statement_[n] = '\0';
  return std::string_view(statement_.data(), n);
}

}  // namespace velm
