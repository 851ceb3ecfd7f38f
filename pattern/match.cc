// The matcher: a backtracking search over the node lists of the current
// pattern, with the semantics of a recursive matcher (greedy "*" and "+"
// giving back one occurrence at a time, "?" never given back, a group's
// first match standing) but without recursion on the text: the occurrences
// of a repetition are kept on the scratch stack, so the depth of the calls
// depends only on the shape of the pattern.  Results of groups and
// repetitions are memoized per position (see MatchScratch), which keeps a
// scan linear in the text for patterns without back references instead of
// exponential.
#include <bit>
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

  // Sets the record of group n and its bit, keeping the old value on the
  // trail.  False when the trail cannot grow (failed_ is then set).
  bool Record(int n, int start, int end) {
    const auto bit = static_cast<std::uint16_t>(1u << n);
    const bool hadBit = (pattern_.matchedGroups & bit) != 0;
    if (!scratch_.trail.Push({{pattern_.groupStart[n], pattern_.groupEnd[n]},
                              serial_[n],
                              state_,
                              static_cast<std::uint8_t>(n),
                              hadBit})) {
      failed_ = true;
      return false;
    }
    if ((pattern_.referencedGroups & bit) &&
        (!hadBit || pattern_.groupStart[n] != start || pattern_.groupEnd[n] != end)) {
      state_ = ++stateCounter_;
    }
    pattern_.groupStart[n] = start;
    pattern_.groupEnd[n] = end;
    pattern_.matchedGroups |= bit;
    serial_[n] = ++serialCounter_;
    return true;
  }

  // Puts back every record set since the trail had `size` entries.
  void Unwind(int size) {
    while (scratch_.trail.size() > size) {
      const TrailEntry& old = scratch_.trail.top();
      const int n = old.group;
      const auto bit = static_cast<std::uint16_t>(1u << n);
      pattern_.groupStart[n] = old.record.start;
      pattern_.groupEnd[n] = old.record.end;
      if (old.hadBit) {
        pattern_.matchedGroups |= bit;
      } else {
        pattern_.matchedGroups &= static_cast<std::uint16_t>(~bit);
      }
      serial_[n] = old.serial;
      state_ = old.state;
      scratch_.trail.Pop();
    }
  }

  RepeatEntry Here(int p, bool memoize = true) const {
    return {p, scratch_.trail.size(), serialCounter_, state_, scratch_.epoch(), memoize};
  }

  // Matches from node x at p through the end of the alternative.  A failure
  // leaves the group records and bits as they were.
  bool Seq(PatternNode* x, int p, int* end) {
    const int entryTrail = scratch_.trail.size();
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
            case kOpt:
              if (Element(x, p, &q)) p = q;
              break;
            default:
              ok = Element(x, p, &q);
              if (ok) p = q;
              break;
          }
        }
      }
      if (!ok || failed_) {
        Unwind(entryTrail);
        return false;
      }
    }
    *end = p;
    return true;
  }

  // Matches the repetition at node x and the rest of its alternative from p:
  // as many occurrences as match, then the rest after each number of them,
  // most first, each time with the group records of that many occurrences.
  // An occurrence that consumes nothing is the last one; the rest is tried
  // after it, then without it.
  bool Star(PatternNode* x, int p, int* end) {
    auto& stack = scratch_.repeats;
    const int base = stack.size();
    bool known = false;  // the result for the position above the stack top
    bool ok = false;
    int result = 0;
    for (;;) {
      if (Recall(x->slot, p, &ok, &result)) {
        known = true;
        break;
      }
      if (!stack.Push(Here(p))) {
        failed_ = true;
        break;
      }
      int q;
      if (!Element(x, p, &q) || failed_) break;
      if (q == p) {
        // The rest after the empty occurrence is not the repetition's
        // result at p: it is not memoized.
        if (!stack.Push(Here(p, false))) failed_ = true;
        break;
      }
      p = q;
    }
    for (;;) {
      if (failed_) {
        if (stack.size() > base) Unwind(stack.at(base).trail);
        stack.PopTo(base);
        return false;
      }
      if (!known) {
        const RepeatEntry top = stack.top();
        Unwind(top.trail);
        ok = Seq(x->next, top.position, &result);
        if (failed_) continue;
        if (!ok) {
          if (top.memoize) Remember(x->slot, top, false, 0);
          stack.Pop();
        }
      }
      known = false;
      if (ok) {
        while (stack.size() > base) {
          if (stack.top().memoize) Remember(x->slot, stack.top(), true, result);
          stack.Pop();
        }
        *end = result;
        return true;
      }
      if (stack.size() == base) return false;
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

  // Group n at p: its body's first match stands.  A failure changes nothing.
  bool Group(int n, int p, int* end) {
    const int entryTrail = scratch_.trail.size();
    bool ok = false;
    if (!Recall(n, p, &ok, end)) {
      const RepeatEntry entry = Here(p);
      ok = MatchList(n, p, end);
      if (failed_) return false;
      Remember(n, entry, ok, *end);
    }
    if (ok && Record(n, p, *end)) return true;
    Unwind(entryTrail);
    return false;
  }

  // The recorded text of group n again at p, byte for byte.  (Comparing
  // the character that starts at each byte position instead would also
  // compare the byte after the text whenever its last byte is in the lead
  // range, so that a doubled kanji such as 0x889F 0x889F would not repeat.)
  bool BackRef(int n, int p, int* end) {
    if (!(pattern_.matchedGroups & (1u << n))) return false;
    const int start = pattern_.groupStart[n];
    const int length = pattern_.groupEnd[n] - start;
    if (length <= 0) return false;
    for (int i = 0; i < length; ++i) {
      const unsigned char b = text_[p + i];
      if (b == 0 || b != text_[start + i]) return false;
    }
    *end = p + length;
    return true;
  }

  // A result stored for slot at p under the current epoch and state.  A
  // match sets the group records it left when it was found.
  bool Recall(int slot, int p, bool* ok, int* end) {
    const MemoEntry* memo = scratch_.Memo(slot, p);
    if (memo == nullptr || memo->epoch != scratch_.epoch() || memo->state != state_) return false;
    *ok = memo->end >= 0;
    if (!*ok) return true;
    *end = memo->end;
    const std::uint16_t touched = memo->touched;
    GroupRecord records[kGroupCount];
    const int count = std::popcount(touched);
    const int first = static_cast<int>(memo->records);
    for (int i = 0; i < count; ++i) records[i] = scratch_.records.at(first + i);
    int i = 0;
    for (int n = 1; n < kGroupCount; ++n) {
      if (!(touched & (1u << n))) continue;
      if (!Record(n, records[i].start, records[i].end)) {
        *ok = false;
        break;
      }
      ++i;
    }
    return true;
  }

  // Stores the result of matching from slot at entry.position, found with
  // the records of entry.state.  A match keeps the records of the groups it
  // set.  (Unless the memo was dropped meanwhile: its pool is full.)
  void Remember(int slot, const RepeatEntry& entry, bool ok, int end) {
    if (entry.epoch != scratch_.epoch()) return;
    MemoEntry* memo = scratch_.Memo(slot, entry.position);
    if (memo == nullptr) return;
    std::uint16_t touched = 0;
    if (ok && scratch_.records.size() > kRecordPoolLimit) {
      scratch_.NextEpoch();
      return;
    }
    const int records = scratch_.records.size();
    if (ok) {
      for (int n = 1; n < kGroupCount; ++n) {
        if (serial_[n] <= entry.serial) continue;
        if (!scratch_.records.Push({pattern_.groupStart[n], pattern_.groupEnd[n]})) {
          scratch_.records.PopTo(records);
          return;
        }
        touched |= static_cast<std::uint16_t>(1u << n);
      }
    }
    memo->state = entry.state;
    memo->epoch = entry.epoch;
    memo->end = ok ? end : -1;
    memo->records = static_cast<std::uint32_t>(records);
    memo->touched = touched;
  }

  // Records of memoized matches kept at most (8 bytes each).
  static constexpr int kRecordPoolLimit = 1 << 20;

  Pattern& pattern_;
  MatchScratch& scratch_;
  const unsigned char* text_;
  // serial_[n]: when group n's record was last set (serialCounter_ then).
  std::uint64_t serial_[kGroupCount] = {};
  std::uint64_t serialCounter_ = 0;
  // The state id of the back-referenced groups' records (see TrailEntry).
  std::uint64_t state_ = 0;
  std::uint64_t stateCounter_ = 0;
  bool failed_ = false;  // a stack could not grow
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
  pattern->matchedGroups = 0;  // a failed attempt leaves no bit behind
  for (int p = 0;; p = matcher.After(p)) {
    if (matcher.At(p) == 0) return 0;
    int end;
    if (matcher.MatchList(0, p, &end)) {
      pattern->matchedGroups |= 1;
      pattern->groupStart[0] = p;
      pattern->groupEnd[0] = end;
      return 1;
    }
    if (matcher.failed() || anchored) return 0;
  }
}

}  // namespace velm
