/*
 * Fills in message formats and writes error reports, keeping text in CP932 until Report converts
 * the finished whole.
 */
#include "csv/csv_report.h"

#include <cstdarg>

#include "driver/report_error.h"

namespace velm {

std::string FormatMessage(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring call uses up args, so the second call needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    // One byte extra for the terminating zero, cut off afterwards: 3 characters need room for 4.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return text;
}

void CsvReporter::Report(int code, std::string_view detail) const {
  std::string report = "\n";
  if (code >= 0) {
    TitleBuffer scratch;
    report.append(ErrorTitle(code, scratch));
    report.push_back('\n');
  }
  report.append(detail);
  report.push_back('\n');
  if (encoding_ == Encoding::kUtf8) report = Cp932ToUtf8(report);
  // Earlier output goes first, so it precedes the report on a shared terminal.
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), out_);
  std::fflush(out_);
}

std::string CsvReporter::FromUser(std::string_view text) const {
  if (encoding_ != Encoding::kUtf8) return std::string(text);
  std::string converted;
  if (!Utf8ToCp932(text, &converted)) return std::string(text);
  return converted;
}

}  // namespace velm
