// The pattern compiler: reads the pattern text left to right, one Shift-JIS
// character at a time, into the node lists of a new Pattern.  Running out of
// memory anywhere abandons the pattern at once.
#include <cstring>

#include "common/page_alloc.h"
#include "pattern/messages.h"
#include "pattern/pattern.h"
#include "pattern/pattern_state.h"
#include "pattern/sjis_char.h"

namespace velm {
namespace {

struct CompileOutOfMemory {};

class Compiler {
 public:
  Compiler(const unsigned char* text, Pattern* pattern) : s_(text), pattern_(pattern) {}

  void Run() {
    const std::size_t length = std::strlen(reinterpret_cast<const char*>(s_));
    pattern_->source = static_cast<char*>(Allocate(length + 1));
    std::memcpy(pattern_->source, s_, length + 1);
    CompileSequence(&pattern_->groupList[0]);
  }

 private:
  // A zero-filled block; out of memory leaves through CompileOutOfMemory.
  static void* Allocate(std::size_t size) {
    void* block = PageAlloc(size);
    if (block == nullptr) throw CompileOutOfMemory{};
    return block;
  }

  static PatternNode* Append(PatternNode**& tail, PatternKind kind) {
    auto* node = static_cast<PatternNode*>(Allocate(sizeof(PatternNode)));
    node->kind = kind;
    *tail = node;
    tail = &node->next;
    return node;
  }

  void AddRange(CharRange**& tail, PatternChar a, PatternChar b) {
    auto* range = static_cast<CharRange*>(Allocate(sizeof(CharRange)));
    range->low = a < b ? a : b;
    range->high = a < b ? b : a;
    *tail = range;
    tail = &range->next;
  }

  // At most one "*", "+" or "?" directly after an element.
  void ReadRepeat(PatternNode* node) {
    switch (s_[pos_]) {
      case '*':
        node->repeat = kStar;
        break;
      case '+':
        node->repeat = kPlus;
        break;
      case '?':
        node->repeat = kOpt;
        break;
      default:
        return;
    }
    ++pos_;
    if (node->repeat != kOpt) node->slot = kGroupCount + pattern_->repeatCount++;
  }

  // The escape after a backslash (pos_ is just past it).  0 means the
  // escape is dropped.  At the end of the pattern nothing is consumed.
  PatternChar ReadEscape() {
    switch (s_[pos_]) {
      case 0:
        return 0;
      case 'n':
        ++pos_;
        return 10;
      case 't':
        ++pos_;
        return 9;
      case 'f':
        ++pos_;
        return 12;
      case 'b':
        ++pos_;
        return 8;
      case '0': {
        ++pos_;
        PatternChar value = 0;  // characters are 16 bits: higher digits wrap
        if (s_[pos_] == 'x') {
          ++pos_;
          for (;; ++pos_) {
            const unsigned char d = s_[pos_];
            if (d >= '0' && d <= '9') {
              value = static_cast<PatternChar>(value * 16 + (d - '0'));
            } else if (d >= 'a' && d <= 'f') {
              value = static_cast<PatternChar>(value * 16 + (d - 'a' + 10));
            } else {
              return value;
            }
          }
        }
        for (; s_[pos_] >= '0' && s_[pos_] <= '7'; ++pos_) {
          value = static_cast<PatternChar>(value * 8 + (s_[pos_] - '0'));
        }
        return value;
      }
      default:
        return TakeChar();
    }
  }

  PatternChar TakeChar() {
    const SjisChar c = ReadSjisChar(s_, pos_);
    pos_ += c.length;
    return c.value;
  }

  // The body of "[...]" or "[^...]", up to its "]" or the end of the
  // pattern, with three states: nothing pending, one character pending, and
  // a range start and "-" pending.
  void ReadClassBody(PatternNode* node) {
    CharRange** tail = &node->ranges;
    enum { kEmpty, kOne, kRange } state = kEmpty;
    PatternChar pending = 0;
    for (;;) {
      const unsigned char b = s_[pos_];
      if (b == 0) return;  // unterminated: the pending character is lost
      if (b == '-') {
        ++pos_;
        state = state == kOne ? kRange : kEmpty;
        continue;
      }
      if (b == ']') {
        ++pos_;
        if (state == kOne) AddRange(tail, pending, pending);
        return;
      }
      PatternChar c;
      if (b == '\\') {
        ++pos_;
        if (state == kOne) {
          AddRange(tail, pending, pending);
          state = kEmpty;
        }
        c = ReadEscape();
        if (c == 0) continue;
      } else {
        c = TakeChar();
      }
      if (state == kRange) {
        AddRange(tail, pending, c);
        state = kEmpty;
      } else {
        if (state == kOne) AddRange(tail, pending, pending);
        pending = c;
        state = kOne;
      }
    }
  }

  // Compiles elements into the list at *head until the end of the pattern
  // or a "\)" (or a "\(" beyond the ninth group, which acts as one).  There
  // the backslash has been consumed and the ")" or "(" is left for the
  // enclosing group to skip.
  void CompileSequence(PatternNode** head) {
    PatternNode** tail = head;
    for (;;) {
      const unsigned char b = s_[pos_];
      if (b == 0) return;
      const bool atStart = atStart_;
      atStart_ = false;
      switch (b) {
        case '$':
          ++pos_;
          if (s_[pos_] == 0) {
            Append(tail, kLineEnd);
          } else {
            AppendLiteral(tail, '$');
          }
          continue;
        case '.':
          ++pos_;
          ReadRepeat(Append(tail, kAny));
          continue;
        case '[': {
          ++pos_;
          PatternKind kind = kClass;
          if (s_[pos_] == '^') {
            ++pos_;
            kind = kNotClass;
          }
          PatternNode* node = Append(tail, kind);
          ReadClassBody(node);
          ReadRepeat(node);
          continue;
        }
        case '^':
          ++pos_;
          if (atStart) {
            Append(tail, kLineStart);
          } else {
            AppendLiteral(tail, '^');
          }
          continue;
        case '\\':
          break;
        default:
          AppendLiteral(tail, TakeChar());
          continue;
      }
      ++pos_;  // the backslash
      const unsigned char e = s_[pos_];
      if (e == 0 || e == ')') return;
      if (e == '(') {
        if (nextGroup_ >= kGroupCount) return;
        ++pos_;
        const int group = nextGroup_++;
        PatternNode* node = Append(tail, kGroup);
        node->group = static_cast<std::uint8_t>(group);
        CompileSequence(&pattern_->groupList[group]);
        if (s_[pos_] != 0) ++pos_;  // the ")" that ended the body
        ReadRepeat(node);
        continue;
      }
      if (e >= '1' && e <= '9') {
        ++pos_;
        PatternNode* node = Append(tail, kBackRef);
        node->group = static_cast<std::uint8_t>(e - '0');
        pattern_->referencedGroups |= static_cast<std::uint16_t>(1u << node->group);
        ReadRepeat(node);
        continue;
      }
      if (e == '<' || e == '>' || e == '|') {
        ++pos_;
        Append(tail, e == '<' ? kWordStart : e == '>' ? kWordEnd : kAlt);
        continue;
      }
      const PatternChar c = ReadEscape();
      if (c == 0) {
        atStart_ = atStart;  // a dropped escape is no element
        continue;
      }
      AppendLiteral(tail, c);
    }
  }

  void AppendLiteral(PatternNode**& tail, PatternChar c) {
    PatternNode* node = Append(tail, kLiteral);
    node->ch = c;
    ReadRepeat(node);
  }

  const unsigned char* s_;
  std::size_t pos_ = 0;
  Pattern* pattern_;
  int nextGroup_ = 1;
  bool atStart_ = true;
};

void FreeList(PatternNode* node) {
  while (node != nullptr) {
    for (CharRange* range = node->ranges; range != nullptr;) {
      CharRange* next = range->next;
      PageFree(range);
      range = next;
    }
    PatternNode* next = node->next;
    PageFree(node);
    node = next;
  }
}

}  // namespace

void FreePattern(Pattern* pattern) {
  if (pattern == nullptr) return;
  for (PatternNode* list : pattern->groupList) FreeList(list);
  PageFree(pattern->source);
  PageFree(pattern);
}

PatternState& ThePatternState() {
  static PatternState state;
  return state;
}

const char* PatternCompile(const char* patternText) {
  PatternState& state = ThePatternState();
  if (patternText == nullptr || patternText[0] == 0) {
    return state.pattern != nullptr ? nullptr : pattern_msg::kNoPreviousPattern.data();
  }
  // The same text compiles to the same pattern: keep it.
  if (state.pattern != nullptr && std::strcmp(state.pattern->source, patternText) == 0) {
    return nullptr;
  }
  FreePattern(state.pattern);
  state.pattern = nullptr;
  state.scratch.Release();
  auto* pattern = static_cast<Pattern*>(PageAlloc(sizeof(Pattern)));
  if (pattern == nullptr) return pattern_msg::kOutOfMemory.data();
  try {
    Compiler(reinterpret_cast<const unsigned char*>(patternText), pattern).Run();
  } catch (const CompileOutOfMemory&) {
    FreePattern(pattern);
    return pattern_msg::kOutOfMemory.data();
  }
  state.pattern = pattern;
  return nullptr;
}

}  // namespace velm
