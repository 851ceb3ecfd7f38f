// Word characters for "\<" and "\>".  A character is a delimiter when it is
// the end of the text (0), a double-byte character, or one of a fixed set of
// 34 single-byte separators (control characters that space text, and the
// ASCII punctuation below).  Every other single-byte character (letters,
// digits, ":", ";", "^", half-width katakana, ...) is a word character.
#pragma once

#include <array>

#include "pattern/pattern_types.h"

namespace velm {

// One flag per single-byte value, set for the separators.  Built once, at
// compile time.
inline constexpr std::array<bool, 256> kDelimiterTable = [] {
  std::array<bool, 256> table{};
  constexpr unsigned char kSeparators[] = {
      0x08, 0x0A, 0x09, 0x0C, 0x20, '.', ',', '!', '"', '#', '$', '%', '&', '\'', '(', ')', '=',
      '`',  '|',  '~',  '@',  '[',  ']', '{', '}', '<', '>', '-', '+', '*', '/',  '?', '_', '\\'};
  static_assert(sizeof kSeparators == 34);
  for (unsigned char c : kSeparators) table[c] = true;
  return table;
}();

inline bool IsWordChar(PatternChar c) { return c != 0 && c <= 0xFF && !kDelimiterTable[c]; }

}  // namespace velm
