// Fuzz target of the pattern module: the input up to its first zero byte is
// a pattern, the rest a text.  Every pattern compiles, every match ends
// without reading outside the text, and a match records every group on it
// within the whole match.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pattern/pattern.h"
#include "pattern/pattern_state.h"

namespace {

// A zero-terminated heap copy of exactly size + 1 bytes, so that a read past
// the terminator is caught by the address sanitizer.
std::unique_ptr<char[]> Terminated(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> copy(new char[size + 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  copy[size] = 0;
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t patternSize = zero != nullptr ? static_cast<std::size_t>(zero - data) : size;
  const std::size_t textStart = zero != nullptr ? patternSize + 1 : size;
  const auto pattern = Terminated(data, patternSize);
  const auto text = Terminated(data + textStart, size - textStart);
  if (velm::PatternCompile(pattern.get()) != nullptr) return 0;
  if (velm::PatternExecute(text.get()) != 1) return 0;
  const velm::Pattern& p = *velm::ThePatternState().pattern;
  const auto textSize = static_cast<int>(std::strlen(text.get()));
  if (!(p.matchedGroups & 1) || p.groupStart[0] > p.groupEnd[0] || p.groupEnd[0] > textSize) {
    __builtin_trap();
  }
  for (int g = 1; g < velm::kGroupCount; ++g) {
    if (!(p.matchedGroups & (1u << g))) continue;
    if (p.groupStart[g] < p.groupStart[0] || p.groupStart[g] > p.groupEnd[g] ||
        p.groupEnd[g] > p.groupEnd[0]) {
      __builtin_trap();
    }
  }
  return 0;
}
