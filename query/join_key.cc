/*
 * Cuts join fields down to the bytes that count and hashes them. Inner rows go through
 * InnerKeyPart and outer rows through ProbeKeyPart; the two must trim alike, because KeyHash sees
 * only bytes and lengths. The parts are views into the row buffers, so they hold only while those
 * rows stay unchanged.
 */
#include "query/join_key.h"

#include <cstring>

namespace velm {
namespace {

// FNV-1a over 64 bits, folded to 32 at the end.
constexpr std::uint64_t kHashStart = 14695981039346656037ull;
constexpr std::uint64_t kHashPrime = 1099511628211ull;

std::uint64_t Mix(std::uint64_t h, unsigned char byte) { return (h ^ byte) * kHashPrime; }

}  // namespace

std::string_view FieldText(const ColumnDef& column, std::span<const std::byte> row) {
  const char* field = reinterpret_cast<const char*>(row.data()) + column.offset;
  const void* zero = std::memchr(field, 0, static_cast<std::size_t>(column.length));
  const std::size_t length = zero == nullptr
                                 ? static_cast<std::size_t>(column.length)
                                 : static_cast<std::size_t>(static_cast<const char*>(zero) - field);
  return {field, length};
}

std::string_view InnerKeyPart(const ColumnDef& inner, std::span<const std::byte> row) {
  if (inner.type == kTypeChar) return FieldText(inner, row);
  const char* field = reinterpret_cast<const char*>(row.data()) + inner.offset;
  // Trims from the end only: the bytes 0 5 0 0 keep length 2, and a field of zeros gives an empty
  // key.
  std::size_t length = static_cast<std::size_t>(inner.length);
  while (length > 0 && field[length - 1] == '\0') --length;
  return {field, length};
}

std::string_view ProbeKeyPart(const ColumnDef& inner, const ColumnDef& outer,
                              std::span<const std::byte> outerRow) {
  std::string_view text = FieldText(outer, outerRow);
  // Text too long for a char column stays uncut, so it matches no inner key.
  if (inner.type != kTypeChar && text.size() > static_cast<std::size_t>(inner.length)) {
    text = text.substr(0, static_cast<std::size_t>(inner.length));
  }
  return text;
}

std::uint32_t KeyHash(std::span<const std::string_view> parts) {
  std::uint64_t h = kHashStart;
  for (std::string_view part : parts) {
    for (char c : part) h = Mix(h, static_cast<unsigned char>(c));
    // The length ends the part: "ab" + "c" and "a" + "bc" hash apart.
    std::size_t n = part.size();
    // Low byte first: length 300 is mixed in as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i, n >>= 8) h = Mix(h, static_cast<unsigned char>(n & 0xFF));
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace velm
