// The compiled form of a pattern.  A pattern is ten node lists: list 0 is the
// whole pattern, list n (1..9) the body of group n.  A list holds its
// alternatives one after another, separated by kAlt nodes.  Every node, every
// class range and the Pattern itself is a PageAlloc block; a Pattern owns all
// of its nodes and ranges and releases them with FreePattern.
#pragma once

#include <cstdint>

namespace velm {

enum PatternKind : std::uint8_t {
  kLiteral = 0,    // one character
  kAny = 1,        // "."
  kClass = 2,      // "[...]"
  kNotClass = 3,   // "[^...]"
  kLineStart = 4,  // "^" opening the whole pattern
  kLineEnd = 5,    // "$" closing the whole pattern
  kWordStart = 6,  // "\<"
  kWordEnd = 7,    // "\>"
  kGroup = 8,      // "\(...\)"
  kBackRef = 9,    // "\1".."\9"
  kAlt = 10,       // "\|"
};

enum PatternRepeat : std::uint8_t {
  kOnce = 0,
  kStar = 1,  // "*": greedy, gives back one occurrence at a time
  kPlus = 2,  // "+": one occurrence, then as "*"
  kOpt = 4,   // "?": taken whenever it matches, never given back
};

constexpr int kGroupCount = 10;  // group 0 (the whole match) and 1..9

// Characters are byte values 1..0xFF, or lead * 256 + trail for a
// double-byte character; 0 is the end of the text.
using PatternChar = std::uint16_t;

struct CharRange {
  PatternChar low;  // low <= high
  PatternChar high;
  CharRange* next;
};

struct PatternNode {
  PatternKind kind;
  PatternRepeat repeat;
  PatternNode* next;
  PatternChar ch;      // kLiteral
  CharRange* ranges;   // kClass, kNotClass
  std::uint8_t group;  // kGroup, kBackRef: 1..9
  std::uint16_t slot;  // kStar / kPlus nodes: index of the node's result memo
};

struct Pattern {
  // Set by the last successful match: bit n when group n took part (bit 0:
  // the whole pattern), and the byte positions of each group's text.
  std::uint16_t matchedGroups;
  int groupStart[kGroupCount];
  int groupEnd[kGroupCount];
  PatternNode* groupList[kGroupCount];
  // Groups named by some back reference; their records steer the match.
  std::uint16_t referencedGroups;
  // Number of kStar / kPlus nodes (their memo slots come after the groups').
  int repeatCount;
  // The text this pattern was compiled from (zero-terminated).
  char* source;
};

// Releases every node, range and the source text, then the Pattern.
// nullptr is accepted.
void FreePattern(Pattern* pattern);

}  // namespace velm
