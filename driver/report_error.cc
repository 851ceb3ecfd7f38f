/*
 * Turns a status code and a detail text into one report on a stream. ReportError flushes standard
 * output and passes the work to ReportErrorTo, which asks ErrorTitle for a title only when the
 * code is not negative. Nothing is kept between calls, and a formatted title lives in a buffer of
 * the caller.
 */
#include "driver/report_error.h"

#include <algorithm>

#include "driver/messages.h"

namespace velm {

// Codes in the gaps of the list, such as 8 or 100, reach the default case and get a title
// formatted with their number.
std::string_view ErrorTitle(int code, TitleBuffer& scratch) {
  switch (code) {
    case 1:
      return msg::kTitle1;
    case 2:
      return msg::kTitle2;
    case 3:
      return msg::kTitle3;
    case 4:
      return msg::kTitle4;
    case 5:
      return msg::kTitle5;
    case 6:
      return msg::kTitle6;
    case 7:
      return msg::kTitle7;
    case 10:
      return msg::kTitle10;
    case 11:
      return msg::kTitle11;
    case 20:
      return msg::kTitle20;
    case 21:
      return msg::kTitle21;
    case 22:
      return msg::kTitle22;
    case 30:
      return msg::kTitle30;
    case 31:
      return msg::kTitle31;
    case 32:
      return msg::kTitle32;
    case 99:
      return msg::kTitle99;
    case 101:
      return msg::kTitle101;
    case 102:
      return msg::kTitle102;
    case 103:
      return msg::kTitle103;
    case 201:
      return msg::kTitle201;
    case 202:
      return msg::kTitle202;
    case 203:
      return msg::kTitle203;
    case 204:
      return msg::kTitle204;
    case 205:
      return msg::kTitle205;
    case 206:
      return msg::kTitle206;
    case 207:
      return msg::kTitle207;
    case 208:
      return msg::kTitle208;
    case 209:
      return msg::kTitle209;
    case 210:
      return msg::kTitle210;
    case 211:
      return msg::kTitle211;
    case 212:
      return msg::kTitle212;
    default:
      break;
  }
  // The constant is a zero-terminated literal whose only conversion is %d.
  int n = std::snprintf(scratch.data(), scratch.size(), msg::kTitleOther.data(), code);
  if (n < 0) return {};
  // snprintf returns the length the full text would need, not what was stored. A result of 70 is
  // cut to 63, the characters that fit in 64 bytes before the closing zero.
  return {scratch.data(), std::min(static_cast<std::size_t>(n), scratch.size() - 1)};
}

void ReportErrorTo(std::FILE* out, int code, std::string_view text) {
  std::fputc('\n', out);
  if (code >= 0) {
    // Must outlive the write below, because the title may point into it.
    TitleBuffer scratch;
    std::string_view title = ErrorTitle(code, scratch);
    std::fwrite(title.data(), 1, title.size(), out);
    std::fputc('\n', out);
  }
  // Written by length, so the view needs no closing zero.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void ReportError(int code, std::string_view text) {
  // What went to standard output before the failure (progress lines) comes
  // first where both streams reach the same place.
  std::fflush(stdout);
  ReportErrorTo(stderr, code, text);
}

}  // namespace velm
