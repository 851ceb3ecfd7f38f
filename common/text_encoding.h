// Text encodings of what the programs read and write.
//
// Table files, statements as the engine sees them and every message are
// Shift-JIS (code page 932).  Under VELM_ENCODING=UTF-8 the programs talk
// UTF-8 to the user instead: statement text is converted to CP932 before it
// is read, and everything written to standard output and standard error is
// converted to UTF-8.  TextConverter does the conversion with the C
// library's iconv, one piece of a stream at a time.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

enum class Encoding { kCp932, kUtf8 };

// The encoding the value of VELM_ENCODING names: unset (nullptr) or empty
// is CP932; "CP932" and "UTF-8" (also "UTF8"), with ASCII letters in any
// case, name theirs; anything else gives nullopt.
[[nodiscard]] std::optional<Encoding> EncodingFromName(const char* value);

// Converts a stream of text from one encoding to the other.  The text may
// arrive in pieces that split a character: the bytes of an unfinished
// character wait for the next piece.
//
//  - CP932 to UTF-8 (output): a byte that is not CP932 (the raw bytes of a
//    "bin" column, say) is passed on unchanged, so nothing is ever lost.
//  - UTF-8 to CP932 (input): a character that has no CP932 form, or bytes
//    that are not UTF-8, stop the conversion there; Convert reports where.
class TextConverter {
 public:
  enum class Direction { kCp932ToUtf8, kUtf8ToCp932 };

  explicit TextConverter(Direction direction);
  ~TextConverter();
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  // False when the C library cannot convert between the two encodings.
  [[nodiscard]] bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Appends the conversion of `in` (after the bytes held back from the last
  // piece) to `out`.  With `last` set, the input ends here: bytes of an
  // unfinished character are an error (UTF-8 to CP932) or passed on
  // unchanged (CP932 to UTF-8).  Returns true, or false when a character of
  // the input cannot be converted (UTF-8 to CP932 only): `out` then holds
  // the conversion of everything before it, and *badOffset (if given) is
  // its offset in `in`, counted from the first byte of `in` (negative when
  // it began in a held-back byte).
  // REQUIRES: ok().
  [[nodiscard]] bool Convert(std::string_view in, std::string* out, bool last,
                             std::ptrdiff_t* badOffset = nullptr);

  // Forgets held-back bytes and the converter's state.
  void Reset();

 private:
  Direction direction_;
  iconv_t cd_;
  std::string pending_;  // the start of an unfinished character
};

// Whole-text conversions.  Cp932ToUtf8 never fails (bytes that are not
// CP932 pass unchanged); Utf8ToCp932 returns false and the offset of the
// first character it cannot convert.
[[nodiscard]] std::string Cp932ToUtf8(std::string_view text);
[[nodiscard]] bool Utf8ToCp932(std::string_view text, std::string* out,
                               std::size_t* badOffset = nullptr);

}  // namespace velm
