/*
 * Wraps one iconv descriptor per TextConverter. A stream is fed through repeated Convert calls on
 * the same object, with pending_ carrying a split character from one call to the next, and the
 * final call must set last so that those bytes are settled. The whole-text functions build a
 * converter for a single such call, so nothing is ever held back in them.
 */
#include "common/text_encoding.h"

#include <cerrno>
#include <cstring>

#include "common/ascii.h"

namespace velm {

std::optional<Encoding> EncodingFromName(const char* value) {
  const std::string_view name = value != nullptr ? value : "";
  if (name.empty() || EqualsIgnoreCase(name, "CP932")) return Encoding::kCp932;
  if (EqualsIgnoreCase(name, "UTF-8") || EqualsIgnoreCase(name, "UTF8")) return Encoding::kUtf8;
  return std::nullopt;
}

TextConverter::TextConverter(Direction direction)
    : direction_(direction),
      cd_(direction == Direction::kCp932ToUtf8 ? ::iconv_open("UTF-8", "CP932")
                                               : ::iconv_open("CP932", "UTF-8")) {}

TextConverter::~TextConverter() {
  if (ok()) ::iconv_close(cd_);
}

void TextConverter::Reset() {
  pending_.clear();
  if (ok()) ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
}

bool TextConverter::Convert(std::string_view in, std::string* out, bool last,
                            std::ptrdiff_t* badOffset) {
  std::string joined;
  std::string_view text = in;
  const std::size_t held = pending_.size();
  if (held != 0) {
    // src points into joined for the whole loop, so joined is declared outside this block;
    // pending_ can be cleared because its bytes are copied.
    joined = pending_ + std::string(in);
    text = joined;
    pending_.clear();
  }
  char* src = const_cast<char*>(text.data());
  std::size_t srcLeft = text.size();
  const bool toUtf8 = direction_ == Direction::kCp932ToUtf8;
  while (srcLeft > 0) {
    // Room for the worst case (every CP932 byte a three-byte character).
    const std::size_t used = out->size();
    out->resize(used + srcLeft * 3 + 16);
    char* dst = out->data() + used;
    std::size_t dstLeft = out->size() - used;
    const std::size_t r = ::iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
    // Read at once, since the resize below may allocate and change errno.
    const int error = errno;
    out->resize(out->size() - dstLeft);
    if (r != static_cast<std::size_t>(-1)) break;
    // iconv has already advanced src and srcLeft past what it converted, so the next round resumes
    // there with fresh room.
    if (error == E2BIG) continue;
    const bool unfinished = error == EINVAL;
    if (unfinished && !last) {  // the rest of the character comes later
      pending_.assign(src, srcLeft);
      return true;
    }
    if (toUtf8) {
      // Not CP932 (or cut off at the end): the byte goes out as it is.
      out->push_back(*src);
      // Only one byte is skipped, so the byte after it is tried again as the start of a character.
      ++src;
      --srcLeft;
      continue;
    }
    // With 2 bytes held back, a bad character at the start of joined gives 0 - 2 = -2, and one at
    // joined offset 5 gives 3.
    if (badOffset != nullptr) {
      *badOffset =
          static_cast<std::ptrdiff_t>(src - text.data()) - static_cast<std::ptrdiff_t>(held);
    }
    Reset();
    return false;
  }
  return true;
}

std::string Cp932ToUtf8(std::string_view text) {
  TextConverter converter(TextConverter::Direction::kCp932ToUtf8);
  std::string out;
  if (!converter.ok()) return std::string(text);
  (void)converter.Convert(text, &out, true);
  return out;
}

bool Utf8ToCp932(std::string_view text, std::string* out, std::size_t* badOffset) {
  TextConverter converter(TextConverter::Direction::kUtf8ToCp932);
  if (!converter.ok()) {
    if (badOffset != nullptr) *badOffset = 0;
    return false;
  }
  std::ptrdiff_t bad = 0;
  if (converter.Convert(text, out, true, &bad)) return true;
  if (badOffset != nullptr) *badOffset = static_cast<std::size_t>(bad < 0 ? 0 : bad);
  return false;
}

}  // namespace velm
