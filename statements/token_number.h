// Numbers written in statement tokens: a token is read by its leading
// decimal digits; anything after them is ignored, and a token that does not
// start with a digit reads as 0.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace velm {

// The value of the leading digits, or the largest int64 if it does not fit.
constexpr std::int64_t LeadingNumber(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

// The value of the leading digits taken modulo 65536 as a signed 16-bit
// number (the form a column width is stored in).
constexpr std::int16_t LeadingNumber16(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = (value * 10 + static_cast<std::uint32_t>(c - '0')) & 0xFFFF;
  }
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace velm
