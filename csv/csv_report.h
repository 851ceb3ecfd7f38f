// CsvReporter: the one writer of VELMCSV's error reports on standard error,
// in the form VELMSQL uses -- an empty line, the title of the status code
// (none for a code below 0) and the detail, each on its own line.  Titles
// and details are CP932; under the UTF-8 encoding the whole report is
// converted to UTF-8 as it goes out.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/text_encoding.h"

namespace velm {

// `format` (a printf format of the message catalogue, zero-terminated)
// filled in.
[[nodiscard]] std::string FormatMessage(const char* format, ...);

class CsvReporter {
 public:
  explicit CsvReporter(Encoding encoding, std::FILE* out = stderr)
      : encoding_(encoding), out_(out) {}

  Encoding encoding() const { return encoding_; }

  // Writes the report of `code` with `detail` (CP932), after flushing
  // standard output.
  void Report(int code, std::string_view detail) const;

  // Text the user gave (a name on the command line, a header field) in
  // CP932, to go into a detail: under UTF-8 it is converted, and kept as
  // it is when it cannot be.
  [[nodiscard]] std::string FromUser(std::string_view text) const;

 private:
  Encoding encoding_;
  std::FILE* out_;
};

}  // namespace velm
