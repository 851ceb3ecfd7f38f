#include "driver/utf8_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/text_encoding.h"

namespace velm {
namespace {

// One converting stream: what stdio hands it is converted and written to
// `fd`.  A character split between two writes waits for its second byte.
struct Cookie {
  explicit Cookie(int descriptor) : fd(descriptor) {}
  int fd;
  TextConverter converter{TextConverter::Direction::kCp932ToUtf8};
  std::string converted;
};

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // EINTR is not retried: a write blocked on a full pipe ends when
    // Ctrl-C is pressed, as a write of the plain stream would.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t CookieWrite(void* cookie, const char* data, std::size_t size) {
  auto* c = static_cast<Cookie*>(cookie);
  c->converted.clear();
  (void)c->converter.Convert({data, size}, &c->converted, false);
  if (!WriteAll(c->fd, c->converted)) return -1;
  return static_cast<ssize_t>(size);
}

int CookieClose(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  c->converted.clear();
  (void)c->converter.Convert({}, &c->converted, true);  // a first byte left at the end
  const bool ok = WriteAll(c->fd, c->converted);
  delete c;
  return ok ? 0 : -1;
}

struct Converting {
  std::FILE* savedOut = nullptr;
  std::FILE* savedErr = nullptr;
};
Converting converting;

std::FILE* OpenConverting(int fd) {
  auto* cookie = new Cookie(fd);
  if (!cookie->converter.ok()) {
    delete cookie;
    return nullptr;
  }
  cookie_io_functions_t functions{};
  functions.write = &CookieWrite;
  functions.close = &CookieClose;
  std::FILE* stream = ::fopencookie(cookie, "w", functions);
  if (stream == nullptr) delete cookie;
  return stream;
}

}  // namespace

bool ConvertStandardStreamsToUtf8() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = OpenConverting(::fileno(stdout));
  std::FILE* err = out != nullptr ? OpenConverting(::fileno(stderr)) : nullptr;
  if (err == nullptr) {
    if (out != nullptr) std::fclose(out);
    return false;
  }
  // Standard error stays unbuffered, as the stream it stands for.
  std::setvbuf(err, nullptr, _IONBF, 0);
  converting.savedOut = stdout;
  converting.savedErr = stderr;
  stdout = out;
  stderr = err;
  return true;
}

bool RestoreStandardStreams() {
  if (converting.savedOut == nullptr) return true;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  const bool outOk = std::ferror(out) == 0;
  const bool errOk = std::ferror(err) == 0;
  const bool outClosed = std::fclose(out) == 0;
  const bool errClosed = std::fclose(err) == 0;
  stdout = converting.savedOut;
  stderr = converting.savedErr;
  converting = {};
  return outOk && errOk && outClosed && errClosed;
}

}  // namespace velm
