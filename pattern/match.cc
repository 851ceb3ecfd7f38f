// The matcher: a backtracking search over the node lists of the current
// pattern, with the semantics of a recursive matcher (greedy "*" and "+"
// giving back one occurrence at a time, "?" never given back, a group's
// first match standing) but without recursion on the text: the occurrences
// of a repetition are kept on the scratch stack, so the depth of the calls
// depends only on the shape of the pattern.  Results of groups and
// repetitions are memoized per position (see MatchScratch), which keeps a
// scan linear in the text for patterns without back references instead of
// exponential.
#include <climits>
#include <cstring>

#include "pattern/pattern.h"
#include "pattern/pattern_state.h"
#include "pattern/sjis_char.h"
#include "pattern/word_chars.h"

namespace velm {
namespace {

class Matcher {
 public:
  Matcher(Pattern& pattern, MatchScratch& scratch, const unsigned char* text)
      : pattern_(pattern), scratch_(scratch), text_(text) {}

  bool failed() const { return failed_; }

  // Matches the alternatives of list n at p: the first that matches wins.
  bool MatchList(int n, int p, int* end) {
    PatternNode* x = pattern_.groupList[n];
    if (x == nullptr || x->kind == kAlt) return false;
    for (;;) {
      if (Seq(x, p, end)) return true;
      if (failed_) return false;
      while (x != nullptr && x->kind != kAlt) x = x->next;
      if (x == nullptr || x->next == nullptr) return false;  // an empty last alternative fails
      x = x->next;
    }
  }

  void SetMask(std::uint16_t mask) {
    if ((mask ^ pattern_.matchedGroups) & pattern_.referencedGroups) scratch_.NextEpoch();
    pattern_.matchedGroups = mask;
  }

  PatternChar At(int p) const { return ReadSjisChar(text_, p).value; }
  int After(int p) const { return p + ReadSjisChar(text_, p).length; }

 private:
  // The character before p (0 at the start).  REQUIRES: p starts a character.
  PatternChar Before(int p) {
    if (p == 0) return 0;
    if (const std::uint8_t* doubles = scratch_.DoubleStarts(text_)) {
      return At(p >= 2 && doubles[p - 2] ? p - 2 : p - 1);
    }
    int q = 0;  // no table: walk from the start
    for (int next = After(q); next < p; next = After(q)) q = next;
    return At(q);
  }

  // Matches from node x at p through the end of the alternative.
  bool Seq(PatternNode* x, int p, int* end) {
    const std::uint16_t entryMask = pattern_.matchedGroups;
    for (; x != nullptr && x->kind != kAlt; x = x->next) {
      bool ok = true;
      switch (x->kind) {
        case kLineStart: {
          const PatternChar c = Before(p);
          ok = c == 0 || c == '\n';
          break;
        }
        case kLineEnd: {
          const PatternChar c = At(p);
          ok = c == 0 || c == '\n';
          break;
        }
        case kWordStart:
          ok = IsWordChar(At(p)) && !IsWordChar(Before(p));
          break;
        case kWordEnd:
          ok = !IsWordChar(At(p)) && IsWordChar(Before(p));
          break;
        default: {
          int q;
          switch (x->repeat) {
            case kStar:
              if (Star(x, p, end)) return true;
              ok = false;
              break;
            case kPlus:
              ok = Element(x, p, &q) && Star(x, q, end);
              if (ok) return true;
              break;
            case kOpt: {
              const std::uint16_t mask = pattern_.matchedGroups;
              if (Element(x, p, &q)) {
                p = q;
              } else {
                SetMask(mask);
              }
              break;
            }
            default:
              ok = Element(x, p, &q);
              if (ok) p = q;
              break;
          }
        }
      }
      if (!ok) {
        SetMask(entryMask);
        return false;
      }
    }
    *end = p;
    return true;
  }

  // Matches the repetition at node x and the rest of its alternative from p:
  // as many occurrences as match, then the rest after each number of them,
  // most first.  An occurrence that consumes nothing ends the repetition.
  bool Star(PatternNode* x, int p, int* end) {
    const int base = scratch_.size();
    bool known = false;  // the result for the position below the stack top
    bool ok = false;
    int result = 0;
    for (;;) {
      if (Recall(x->slot, p, &ok, &result)) {
        known = true;
        break;
      }
      if (!scratch_.Push({p, pattern_.matchedGroups, scratch_.epoch()})) {
        failed_ = true;
        return false;
      }
      int q;
      if (!Element(x, p, &q)) {
        SetMask(scratch_.top().mask);
        break;
      }
      if (failed_) break;
      if (q == p) break;  // keep the empty occurrence, repeat no more
      p = q;
    }
    for (;;) {
      if (failed_) {
        scratch_.PopTo(base);
        return false;
      }
      if (!known) {
        const RepeatEntry top = scratch_.top();
        ok = Seq(x->next, top.position, &result);
        Remember(x->slot, top, ok, result);
        scratch_.Pop();
      }
      known = false;
      if (ok) {
        while (scratch_.size() > base) {
          Remember(x->slot, scratch_.top(), true, result);
          scratch_.Pop();
        }
        *end = result;
        return true;
      }
      if (scratch_.size() == base) return false;
      SetMask(scratch_.top().mask);
    }
  }

  // One occurrence of a repeatable element at p.
  bool Element(PatternNode* x, int p, int* end) {
    switch (x->kind) {
      case kGroup:
        return Group(x->group, p, end);
      case kBackRef:
        return BackRef(x->group, p, end);
      default:
        break;
    }
    const PatternChar c = At(p);
    if (c == 0) return false;
    bool ok = false;
    switch (x->kind) {
      case kLiteral:
        ok = c == x->ch;
        break;
      case kAny:
        ok = c != '\n';
        break;
      case kClass:
      case kNotClass: {
        bool inClass = false;
        for (const CharRange* r = x->ranges; r != nullptr && !inClass; r = r->next) {
          inClass = r->low <= c && c <= r->high;
        }
        ok = inClass == (x->kind == kClass);
        break;
      }
      default:
        break;
    }
    if (ok) *end = After(p);
    return ok;
  }

  bool Group(int n, int p, int* end) {
    bool ok = false;
    if (!Recall(n, p, &ok, end)) {
      const RepeatEntry entry{p, pattern_.matchedGroups, scratch_.epoch()};
      int groupEnd = p;
      ok = MatchList(n, p, &groupEnd);
      if (failed_) return false;
      Remember(n, entry, ok, groupEnd);
      *end = groupEnd;
    }
    if (!ok) return false;
    const auto bit = static_cast<std::uint16_t>(1u << n);
    if ((pattern_.referencedGroups & bit) &&
        (!(pattern_.matchedGroups & bit) || pattern_.groupStart[n] != p ||
         pattern_.groupEnd[n] != *end)) {
      scratch_.NextEpoch();
    }
    pattern_.groupStart[n] = p;
    pattern_.groupEnd[n] = *end;
    SetMask(pattern_.matchedGroups | bit);
    return true;
  }

  // The recorded text of group n again at p, compared character by
  // character at every byte position.
  bool BackRef(int n, int p, int* end) {
    if (!(pattern_.matchedGroups & (1u << n))) return false;
    const int start = pattern_.groupStart[n];
    const int length = pattern_.groupEnd[n] - start;
    if (length <= 0) return false;
    for (int i = 0; i < length; ++i) {
      const PatternChar c = At(p + i);
      if (c == 0 || c != At(start + i)) return false;
    }
    *end = p + length;
    return true;
  }

  // A result stored for slot at p under the current epoch; a match adds the
  // group bits it set.
  bool Recall(int slot, int p, bool* ok, int* end) {
    const MemoEntry* memo = scratch_.Memo(slot, p);
    if (memo == nullptr || memo->epoch != scratch_.epoch()) return false;
    *ok = memo->end >= 0;
    if (*ok) {
      *end = memo->end;
      SetMask(pattern_.matchedGroups | memo->added);
    }
    return true;
  }

  // Stores the result of matching from slot at entry.position, unless
  // something it depends on changed while it was being found.
  void Remember(int slot, const RepeatEntry& entry, bool ok, int end) {
    if (entry.epoch != scratch_.epoch()) return;
    MemoEntry* memo = scratch_.Memo(slot, entry.position);
    if (memo == nullptr) return;
    memo->epoch = entry.epoch;
    memo->end = ok ? end : -1;
    memo->added = ok ? static_cast<std::uint16_t>(pattern_.matchedGroups & ~entry.mask) : 0;
  }

  Pattern& pattern_;
  MatchScratch& scratch_;
  const unsigned char* text_;
  bool failed_ = false;  // the repetition stack could not grow
};

}  // namespace

int PatternExecute(const char* text) {
  PatternState& state = ThePatternState();
  Pattern* pattern = state.pattern;
  if (pattern == nullptr || text == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  if (length >= INT_MAX) return 0;
  state.scratch.Begin(kGroupCount + pattern->repeatCount, static_cast<int>(length));
  Matcher matcher(*pattern, state.scratch, reinterpret_cast<const unsigned char*>(text));
  const bool anchored =
      pattern->groupList[0] != nullptr && pattern->groupList[0]->kind == kLineStart;
  for (int p = 0;; p = matcher.After(p)) {
    matcher.SetMask(0);
    if (matcher.At(p) == 0) return 0;
    int end;
    if (matcher.MatchList(0, p, &end)) {
      matcher.SetMask(pattern->matchedGroups | 1);
      pattern->groupStart[0] = p;
      pattern->groupEnd[0] = end;
      return 1;
    }
    if (matcher.failed() || anchored) return 0;
  }
}

}  // namespace velm
