// Shift-JIS (code page 932) character classes shared by both programs: the
// text of statements and table names passes through as Shift-JIS bytes, and
// the second byte of a double-byte character may equal an ASCII special
// character ("\", "[", "|", ...), so scanners step over whole characters.
#pragma once

namespace velm {

// True for a first byte of a double-byte character.
constexpr bool IsShiftJisLeadByte(unsigned char c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// True for a byte that can be the second byte of a double-byte character.
constexpr bool IsShiftJisTrailByte(unsigned char c) {
  return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

}  // namespace velm
