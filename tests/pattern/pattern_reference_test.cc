// Differential test of the pattern matcher against a reference: a separate
// compiler and a plainly recursive matcher written straight from the
// language's description, with none of the real matcher's machinery (no
// repetition stack, no memo, no character-start table).  Random small
// patterns over a small alphabet are compiled by both and run on random
// short texts; the result, the group mask and the records of the groups in
// the mask must agree.
//
// Where the language leaves a choice, the reference takes the matcher's: a
// failed step puts back the group records as well as the group mask (so a
// back reference sees only occurrences still taken), and a repetition stops
// after an occurrence that consumed nothing, trying the rest with that
// occurrence and then without it.  A back reference compares the group's
// bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pattern/pattern.h"
#include "pattern/pattern_state.h"

namespace velm {
namespace {

// The reference ------------------------------------------------------------

enum RefKind {
  kRLit,
  kRAny,
  kRClass,
  kRNClass,
  kRBol,
  kREol,
  kRWordStart,
  kRWordEnd,
  kRGroup,
  kRBackRef,
  kRAlt
};
enum RefRepeat { kRNone, kRStar, kRPlus, kROpt };

struct RefNode {
  explicit RefNode(RefKind k, unsigned c = 0) : kind(k), ch(c) {}
  RefKind kind;
  RefRepeat repeat = kRNone;
  unsigned ch;                                        // kRLit
  std::vector<std::pair<unsigned, unsigned>> ranges;  // kRClass, kRNClass (low, high)
  int group = 0;                                      // kRGroup, kRBackRef
};

bool IsLead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// A character of a zero-terminated string: its value and byte length.  A
// lead byte just before the terminator stands alone.
std::pair<unsigned, int> CharAt(const std::string& s, std::size_t i) {
  const unsigned b = static_cast<unsigned char>(s.c_str()[i]);
  if (b == 0) return {0, 0};
  const unsigned t = static_cast<unsigned char>(s.c_str()[i + 1]);
  if (IsLead(b) && t != 0) return {b * 256 + t, 2};
  return {b, 1};
}

class RefCompiler {
 public:
  explicit RefCompiler(const std::string& text) : s_(text) {}

  void Compile(std::vector<RefNode> (&lists)[10]) {
    lists_ = &lists;
    Sequence(0);
  }

 private:
  unsigned Peek() const { return static_cast<unsigned char>(s_.c_str()[i_]); }
  unsigned Take() {
    const auto [value, length] = CharAt(s_, i_);
    i_ += length;
    return value;
  }

  void Repeat(RefNode& node) {
    const unsigned b = Peek();
    if (b == '*') node.repeat = kRStar;
    if (b == '+') node.repeat = kRPlus;
    if (b == '?') node.repeat = kROpt;
    if (node.repeat != kRNone) ++i_;
  }

  // After a backslash.  0: dropped.
  unsigned Escape() {
    const unsigned b = Peek();
    if (b == 0) return 0;
    if (b == 'n') return ++i_, 10;
    if (b == 't') return ++i_, 9;
    if (b == 'f') return ++i_, 12;
    if (b == 'b') return ++i_, 8;
    if (b != '0') return Take();
    ++i_;
    unsigned value = 0;
    if (Peek() == 'x') {
      ++i_;
      for (;; ++i_) {
        const unsigned d = Peek();
        if (d >= '0' && d <= '9') {
          value = (value * 16 + d - '0') & 0xFFFF;
        } else if (d >= 'a' && d <= 'f') {
          value = (value * 16 + d - 'a' + 10) & 0xFFFF;
        } else {
          return value;
        }
      }
    }
    while (Peek() >= '0' && Peek() <= '7') value = (value * 8 + Take() - '0') & 0xFFFF;
    return value;
  }

  void AddRange(RefNode& node, unsigned a, unsigned b) {
    node.ranges.push_back({a < b ? a : b, a < b ? b : a});
  }

  void ClassBody(RefNode& node) {
    enum { kEmpty, kOne, kRange } state = kEmpty;
    unsigned c = 0;
    for (;;) {
      const unsigned b = Peek();
      if (b == 0) return;
      if (b == '-') {
        ++i_;
        state = state == kOne ? kRange : kEmpty;
      } else if (b == ']') {
        ++i_;
        if (state == kOne) AddRange(node, c, c);
        return;
      } else if (b == '\\') {
        ++i_;
        if (state == kOne) {
          AddRange(node, c, c);
          state = kEmpty;
        }
        const unsigned e = Escape();
        if (e == 0) continue;
        if (state == kRange) {
          AddRange(node, c, e);
          state = kEmpty;
        } else {
          c = e;
          state = kOne;
        }
      } else {
        const unsigned d = Take();
        if (state == kRange) {
          AddRange(node, c, d);
          state = kEmpty;
        } else {
          if (state == kOne) AddRange(node, c, c);
          c = d;
          state = kOne;
        }
      }
    }
  }

  // Compiles into list n; returns at the end of the pattern or after the
  // backslash of a "\)" (or of a "\(" with no group number left).
  void Sequence(int n) {
    std::vector<RefNode>& list = (*lists_)[n];
    for (;;) {
      const unsigned b = Peek();
      if (b == 0) return;
      const bool atStart = atStart_;
      atStart_ = false;
      if (b == '$') {
        ++i_;
        if (Peek() == 0) {
          list.push_back(RefNode(kREol));
        } else {
          list.push_back(RefNode(kRLit, '$'));
          Repeat(list.back());
        }
      } else if (b == '.') {
        ++i_;
        list.push_back(RefNode(kRAny));
        Repeat(list.back());
      } else if (b == '[') {
        ++i_;
        RefNode node(kRClass);
        if (Peek() == '^') {
          ++i_;
          node.kind = kRNClass;
        }
        ClassBody(node);
        Repeat(node);
        list.push_back(node);
      } else if (b == '^' && atStart) {
        ++i_;
        list.push_back(RefNode(kRBol));
      } else if (b != '\\') {
        list.push_back(RefNode(kRLit, Take()));
        Repeat(list.back());
      } else {
        ++i_;
        const unsigned e = Peek();
        if (e == 0 || e == ')') return;
        if (e == '(') {
          if (groups_ == 10) return;
          ++i_;
          RefNode node(kRGroup);
          node.group = groups_++;
          Sequence(node.group);
          if (Peek() != 0) ++i_;
          Repeat(node);
          (*lists_)[n].push_back(node);
        } else if (e >= '1' && e <= '9') {
          ++i_;
          RefNode node(kRBackRef);
          node.group = static_cast<int>(e - '0');
          Repeat(node);
          list.push_back(node);
        } else if (e == '<' || e == '>' || e == '|') {
          ++i_;
          list.push_back(RefNode(e == '<' ? kRWordStart : e == '>' ? kRWordEnd : kRAlt));
        } else {
          const unsigned c = Escape();
          if (c == 0) {
            atStart_ = atStart;
          } else {
            list.push_back(RefNode(kRLit, c));
            Repeat(list.back());
          }
        }
      }
    }
  }

  const std::string& s_;
  std::size_t i_ = 0;
  std::vector<RefNode> (*lists_)[10] = nullptr;
  int groups_ = 1;
  bool atStart_ = true;
};

struct RefResult {
  int matched = 0;
  unsigned mask = 0;
  int start[10] = {};
  int end[10] = {};
};

bool IsDelimiter(unsigned c) {
  static const std::string kSet = std::string("\x08\x0A\x09\x0C .,!\"#$%&'()=`|~@[]{}<>-+*/?_\\");
  return c == 0 || c > 0xFF || kSet.find(static_cast<char>(c)) != std::string::npos;
}

class RefMatcher {
 public:
  RefMatcher(const std::vector<RefNode> (&lists)[10], const std::string& text)
      : lists_(lists), t_(text) {}

  RefResult Run() {
    const std::vector<RefNode>& top = lists_[0];
    for (int p = 0;; p = Next(p)) {
      r_.mask = 0;
      if (At(p) == 0) return r_;
      int e;
      if (List(0, p, &e)) {
        r_.mask |= 1;
        r_.start[0] = p;
        r_.end[0] = e;
        r_.matched = 1;
        return r_;
      }
      if (!top.empty() && top[0].kind == kRBol && p == 0) return r_;
    }
  }

 private:
  unsigned At(int p) const { return p < 0 ? 0 : CharAt(t_, p).first; }
  int Next(int p) const { return p + CharAt(t_, p).second; }
  // Walks from the start of the text.
  unsigned Before(int p) const {
    if (p <= 0) return 0;
    int q = 0;
    while (Next(q) < p) q = Next(q);
    return At(q);
  }

  bool List(int n, int p, int* end) {
    const std::vector<RefNode>& l = lists_[n];
    if (l.empty() || l[0].kind == kRAlt) return false;
    std::size_t i = 0;
    for (;;) {
      if (Seq(n, i, p, end)) return true;
      while (i < l.size() && l[i].kind != kRAlt) ++i;
      if (i + 1 >= l.size()) return false;
      ++i;
    }
  }

  // The sequence of list n from node i at p; a failure leaves the group
  // mask and records as they were.
  bool Seq(int n, std::size_t i, int p, int* end) {
    const RefResult saved = r_;
    const bool ok = Step(n, i, p, end);
    if (!ok) r_ = saved;
    return ok;
  }

  bool Step(int n, std::size_t i, int p, int* end) {
    const std::vector<RefNode>& l = lists_[n];
    if (i == l.size() || l[i].kind == kRAlt) {
      *end = p;
      return true;
    }
    const RefNode& x = l[i];
    switch (x.kind) {
      case kRBol:
        return (Before(p) == 0 || Before(p) == '\n') && Seq(n, i + 1, p, end);
      case kREol:
        return (At(p) == 0 || At(p) == '\n') && Seq(n, i + 1, p, end);
      case kRWordStart:
        return !IsDelimiter(At(p)) && IsDelimiter(Before(p)) && Seq(n, i + 1, p, end);
      case kRWordEnd:
        return IsDelimiter(At(p)) && !IsDelimiter(Before(p)) && Seq(n, i + 1, p, end);
      default:
        break;
    }
    int q;
    switch (x.repeat) {
      case kRNone:
        return Element(x, p, &q) && Seq(n, i + 1, q, end);
      case kRStar:
        return Star(n, i, p, end);
      case kRPlus:
        return Element(x, p, &q) && Star(n, i, q, end);
      case kROpt:
        if (Element(x, p, &q)) return Seq(n, i + 1, q, end);
        return Seq(n, i + 1, p, end);
    }
    return false;
  }

  // One more occurrence and the rest, else the rest here.  An occurrence
  // that consumes nothing is the last one.
  bool Star(int n, std::size_t i, int p, int* end) {
    const RefResult saved = r_;
    int q;
    if (Element(lists_[n][i], p, &q)) {
      if (q == p ? Seq(n, i + 1, p, end) : Star(n, i, q, end)) return true;
    }
    r_ = saved;
    return Seq(n, i + 1, p, end);
  }

  bool Element(const RefNode& x, int p, int* end) {
    const unsigned c = At(p);
    bool ok = false;
    switch (x.kind) {
      case kRLit:
        ok = c != 0 && c == x.ch;
        break;
      case kRAny:
        ok = c != 0 && c != '\n';
        break;
      case kRClass:
      case kRNClass: {
        bool in = false;
        for (const auto& [low, high] : x.ranges) in = in || (low <= c && c <= high);
        ok = c != 0 && in == (x.kind == kRClass);
        break;
      }
      case kRGroup: {
        int e;
        if (!List(x.group, p, &e)) return false;
        r_.start[x.group] = p;
        r_.end[x.group] = e;
        r_.mask |= 1u << x.group;
        *end = e;
        return true;
      }
      case kRBackRef: {
        const int g = x.group;
        const int length = r_.end[g] - r_.start[g];
        if (!(r_.mask & (1u << g)) || length <= 0) return false;
        for (int k = 0; k < length; ++k) {
          const char b = t_.c_str()[p + k];
          if (b == 0 || b != t_[r_.start[g] + k]) return false;
        }
        *end = p + length;
        return true;
      }
      default:
        return false;
    }
    if (ok) *end = Next(p);
    return ok;
  }

  const std::vector<RefNode> (&lists_)[10];
  const std::string& t_;
  RefResult r_;
};

RefResult ReferenceMatch(const std::string& pattern, const std::string& text) {
  std::vector<RefNode> lists[10];
  RefCompiler(pattern).Compile(lists);
  return RefMatcher(lists, text).Run();
}

RefResult RealMatch(const std::string& pattern, const std::string& text) {
  RefResult r;
  EXPECT_EQ(PatternCompile(pattern.c_str()), nullptr);
  r.matched = PatternExecute(text.c_str());
  const Pattern& compiled = *ThePatternState().pattern;
  r.mask = r.matched ? compiled.matchedGroups : 0;
  for (int g = 0; g < 10; ++g) {
    if (r.mask & (1u << g)) {
      r.start[g] = compiled.groupStart[g];
      r.end[g] = compiled.groupEnd[g];
    }
  }
  return r;
}

std::string Describe(const RefResult& r) {
  std::string s = r.matched ? "match" : "no match";
  for (int g = 0; g < 10; ++g) {
    if (r.matched && (r.mask & (1u << g))) {
      s += ' ';
      s += std::to_string(g);
      s += ':';
      s += std::to_string(r.start[g]);
      s += '-';
      s += std::to_string(r.end[g]);
    }
  }
  return s;
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The disagreement of the real matcher with the reference on one input, or
// "" when they agree.
std::string Disagreement(const std::string& pattern, const std::string& text) {
  const RefResult want = ReferenceMatch(pattern, text);
  const RefResult got = RealMatch(pattern, text);
  bool same = got.matched == want.matched;
  if (same && want.matched) {
    same = got.mask == want.mask;
    for (int g = 0; same && g < 10; ++g) {
      if (want.mask & (1u << g)) same = got.start[g] == want.start[g] && got.end[g] == want.end[g];
    }
  }
  if (same) return "";
  return "pattern '" + Escaped(pattern) + "' text '" + Escaped(text) + "': expected " +
         Describe(want) + ", got " + Describe(got);
}

// Random inputs ------------------------------------------------------------

// "\x88\x9f" is a double-byte character whose trail byte is also a lead byte;
// "\x82\xa0" an ordinary one.
const char* const kPatternPieces[] = {
    "a",        "b",        "a",    "b",      " ",
    ".",        "\\(",      "\\(",  "\\)",    "\\)",
    "\\|",      "\\1",      "\\2",  "*",      "*",
    "+",        "?",        "^",    "$",      "\\<",
    "\\>",      "[ab]",     "[^a]", "[a-b ]", "[\x82\xa0-\x88\x9f]",
    "\x88\x9f", "\x82\xa0", "\\n",  "\\0x61", "\\0",
    "\x88",     "[\\]b]",   "-",
};
const char* const kTextPieces[] = {"a",        "b",        "a",    "b",    " ", "\n",
                                   "\x88\x9f", "\x82\xa0", "\x88", "\x9f", "-"};

template <std::size_t N>
const char* Pick(std::mt19937& rng, const char* const (&pieces)[N]) {
  return pieces[rng() % N];
}

// Any mix of pieces, balanced or not.
std::string RandomSoup(std::mt19937& rng, int maxPieces) {
  std::string s;
  for (int i = static_cast<int>(rng() % (maxPieces + 1)); i > 0; --i)
    s += Pick(rng, kPatternPieces);
  return s;
}

// A well-formed pattern with nested groups, repetitions of groups and back
// references to earlier groups, where matches and group records are common.
class PatternGenerator {
 public:
  explicit PatternGenerator(std::mt19937& rng) : rng_(rng) {}

  std::string Make() {
    std::string s = rng_() % 6 == 0 ? "^" : "";
    s += Sequence(0);
    if (rng_() % 6 == 0) s += "$";
    return s;
  }

 private:
  std::string Sequence(int depth) {
    static const char* const kAtoms[] = {"a",    "b",      "a",        "b", ".",   "[ab]",
                                         "[^a]", "\\0x61", "\x88\x9f", " ", "\\<", "\\>"};
    static const char* const kRepeats[] = {"", "", "", "*", "*", "+", "?"};
    std::string s;
    for (int i = 1 + static_cast<int>(rng_() % 4); i > 0; --i) {
      const unsigned choice = rng_() % 10;
      if (choice < 3 && depth < 3) {
        ++groups_;
        s += "\\(";
        s += Sequence(depth + 1);
        if (rng_() % 3 == 0) {
          s += "\\|";
          s += Sequence(depth + 1);
        }
        s += "\\)";
      } else if (choice < 5 && groups_ > 0) {
        s += '\\';
        s += std::to_string(1 + rng_() % groups_);
      } else if (choice == 5) {
        s += "\\|";
        continue;
      } else {
        s += Pick(rng_, kAtoms);
      }
      s += Pick(rng_, kRepeats);
    }
    return s;
  }

  std::mt19937& rng_;
  int groups_ = 0;
};

std::string RandomText(std::mt19937& rng, bool wide) {
  static const char* const kNarrow[] = {"a", "b", "a", "b", "a", " "};
  std::string s;
  for (int i = static_cast<int>(rng() % (wide ? 9 : 13)); i > 0; --i) {
    s += wide ? Pick(rng, kTextPieces) : Pick(rng, kNarrow);
  }
  return s;
}

// Reports how many inputs disagree, and the shortest of them.
TEST(PatternReference, RandomPatternsAgreeWithTheReference) {
  int disagreements = 0;
  std::string shortest;
  std::size_t shortestLength = SIZE_MAX;
  for (std::uint32_t seed = 1; seed <= 2; ++seed) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 20000; ++n) {
      const bool soup = n % 4 == 0;
      const std::string pattern = soup ? RandomSoup(rng, 3 + n % 7) : PatternGenerator(rng).Make();
      if (pattern.empty()) continue;  // an empty text keeps the previous pattern
      for (int k = 0; k < 6; ++k) {
        const std::string text = RandomText(rng, soup || k == 0);
        const std::string what = Disagreement(pattern, text);
        if (what.empty()) continue;
        ++disagreements;
        if (pattern.size() + text.size() < shortestLength) {
          shortestLength = pattern.size() + text.size();
          shortest = what;
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0) << "shortest: " << shortest;
}

}  // namespace
}  // namespace velm
