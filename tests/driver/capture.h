// Captures what the code under test writes to standard output or standard
// error: the descriptor is pointed at a temporary file for the lifetime of
// the object, and Text() returns the bytes written so far.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velm::testing {

class CapturedStream {
 public:
  explicit CapturedStream(std::FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
    std::fflush(stream_);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedStream() {
    std::fflush(stream_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::string Text() {
    std::fflush(stream_);
    std::string out;
    char buf[4096];
    std::rewind(file_);
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* stream_;
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace velm::testing
