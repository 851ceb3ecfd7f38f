#include "driver/statement_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.h"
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
}

// Reads up to kBufferSize bytes.  A stream with a descriptor is read with one
// read() call, which returns what is available, so that a statement typed at
// a terminal runs as soon as its line is entered.  A read that fails without
// delivering a byte leaves the buffer empty, which the reader takes as the
// end of the input for this statement.
void StatementReader::Fill(std::FILE* in) {
  position_ = 0;
  fill_ = 0;
  interrupted_ = false;
  if (Driver().interruptFlag) {  // Ctrl-C already pressed: read no further
    interrupted_ = true;
    return;
  }
  int fd = ::fileno(in);
  if (fd < 0) {  // a stream without a descriptor (e.g. memory)
    fill_ = std::fread(readAhead_.data(), 1, readAhead_.size(), in);
    if (std::feof(in)) endOfInput_ = true;
    if (std::ferror(in)) {
      interrupted_ = Driver().interruptFlag != 0;
      std::clearerr(in);
    }
    return;
  }
  // Input that must be waited for (a terminal, a pipe with nothing in it
  // yet): the leases of the tables this run keeps end before the wait, so
  // that other programs may open their files meanwhile without waiting or
  // being refused.
  struct pollfd ready = {fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) == 0) CurrentEnv().NoticeBeforeWait();
  for (;;) {
    ssize_t n = ::read(fd, readAhead_.data(), readAhead_.size());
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
