// ASCII helpers: the case-insensitive comparisons with which options,
// statement words and setting values are recognised.  Only the letters A-Z/a-z fold;
// every other byte (Shift-JIS bytes included) compares as itself, whatever
// the locale.
#pragma once

#include <algorithm>
#include <string_view>

namespace velm {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// True if `a` and `b` are equal when ASCII letters are compared without case.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// True if `text` begins with `prefix`, ASCII letters compared without case.
constexpr bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace velm
