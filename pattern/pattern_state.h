// PatternState: the pattern module's process-wide state, the current
// compiled pattern (with the group records of the last match) and the
// matcher's working memory.
#pragma once

#include "pattern/match_scratch.h"
#include "pattern/pattern_types.h"

namespace velm {

struct PatternState {
  PatternState() = default;
  PatternState(const PatternState&) = delete;
  PatternState& operator=(const PatternState&) = delete;
  ~PatternState() { FreePattern(pattern); }

  Pattern* pattern = nullptr;  // owned; nullptr before the first compile
  MatchScratch scratch;
};

PatternState& ThePatternState();

}  // namespace velm
