// The TALVOR program: a statistics report of the tables named on the
// command line.
//
// Each argument names tables by their schema files: the argument followed
// by ".scm" is a search pattern (the wildcards * ? [...] are allowed in the
// part after the last "/" or "\"; both count as directory separators).  Each
// matching table gets a report line, one line per index and a table total,
// in argument order and, within an argument, in the order the directory
// lists the files.  A grand total ends a complete report.
//
// Output goes to `out`; the only error message, for an argument that matches
// nothing, goes to `err`.  Both are Shift-JIS text.  Table files are only
// read, never written.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/status.h"

namespace velm {

// The directory part of a search pattern (everything up to and including
// its last "/" or "\", with every "\" turned into "/") and the name pattern
// after it, as the directory search takes it.  The pattern is Shift-JIS
// text: the second byte of a double-byte character is never a separator,
// and where it is the code of "\", "[" or "]" it is quoted with a "\" in
// the name pattern so that the search takes it literally.
struct SearchPattern {
  std::string directory;
  std::string name;
};
SearchPattern SplitSearchPattern(std::string_view pattern);

class Report {
 public:
  // REQUIRES: out and err outlive the Report.
  Report(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  // Runs the whole program on the arguments (without the program name) and
  // returns the exit status: 0 after a complete report or the usage text
  // ("-h" as the first argument), 1 when an argument matches no table or a
  // table cannot be read; the report stops there, without a grand total.
  [[nodiscard]] int Run(std::span<const std::string> args);

 private:
  // Reports every table matching `argument`; adds their totals to
  // grandTotal_.  Returns 0, or 1 when nothing matches or a table fails.
  [[nodiscard]] Status ExpandArgument(const std::string& argument);
  // Reports one table; returns 0 and its table total in *tableTotal.
  [[nodiscard]] Status ReportTable(const std::string& schemaPath, std::string_view tableName,
                                   std::int64_t* tableTotal);

  std::ostream& out_;
  std::ostream& err_;
  std::int64_t grandTotal_ = 0;
};

// `format` (a message with one "%s") with `text` in place of the "%s"; the
// text is inserted as it is, never interpreted as a format.
// REQUIRES: format holds "%s".
[[nodiscard]] std::string FillMessage(std::string_view format, std::string_view text);

// Flushes `out` and `err` and returns `status`, or 1 in place of 0 when
// either stream has failed (the report did not reach its destination); the
// failure is then reported on `err`, where that still works.
[[nodiscard]] int FinishOutput(std::ostream& out, std::ostream& err, int status);

}  // namespace velm
