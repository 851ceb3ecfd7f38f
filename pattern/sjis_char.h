// Reading Shift-JIS characters from a zero-terminated byte string, for the
// pattern compiler and the matcher.  A lead byte (0x81-0x9F, 0xE0-0xFC)
// forms one character with the byte after it; a lead byte directly before
// the terminating zero is taken as a one-byte character, so no read ever
// passes the terminator.
#pragma once

#include <cstddef>

#include "common/shift_jis.h"
#include "pattern/pattern_types.h"

namespace velm {

struct SjisChar {
  PatternChar value;  // 0 at the terminating zero
  int length;         // bytes: 0 at the terminating zero, else 1 or 2
};

// REQUIRES: s[0..i] lies within the string (i is at most its length).
inline SjisChar ReadSjisChar(const unsigned char* s, std::size_t i) {
  const unsigned char b = s[i];
  if (b == 0) return {0, 0};
  if (IsShiftJisLeadByte(b) && s[i + 1] != 0) {
    return {static_cast<PatternChar>(b << 8 | s[i + 1]), 2};
  }
  return {b, 1};
}

}  // namespace velm
