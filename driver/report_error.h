// Message catalogue and error reporting.  Every error message of VELMSQL is
// written by ReportError on standard error:
//   code < 0:  "\n<text>\n"            (messages without a title)
//   code >= 0: "\n<title>\n<text>\n"   (title from the catalogue)
// Titles are CP932 text; a code the catalogue does not list gets
// "その他のエラー(<code>)".  Output errors are ignored.
#pragma once

#include <array>
#include <cstdio>
#include <string_view>

namespace velm {

// Room for the longest title, including a formatted "other error" title.
using TitleBuffer = std::array<char, 64>;

// Returns the title of `code` (code >= 0).  The result is a catalogue
// constant or text formatted into `scratch`, so it stays valid as long as
// `scratch` does.
std::string_view ErrorTitle(int code, TitleBuffer& scratch);

// Writes the report of `code` with detail `text` on standard error, after
// flushing standard output.
void ReportError(int code, std::string_view text);

// The same on `out` (tests use it to capture a report).
void ReportErrorTo(std::FILE* out, int code, std::string_view text);

}  // namespace velm
