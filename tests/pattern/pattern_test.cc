#include "pattern/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "pattern/messages.h"
#include "pattern/pattern_state.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::IconvToCp932;

struct Case {
  const char* pattern;  // UTF-8, converted to CP932 before compiling
  const char* text;     // likewise
  int expected;
};

std::string ToCp932(const char* utf8) {
  for (const char* p = utf8; *p != 0; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return IconvToCp932(utf8);
  }
  return utf8;
}

// Compiles `pattern` and checks each text, all given in UTF-8.
void ExpectMatches(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string pattern = ToCp932(c.pattern);
    const std::string text = ToCp932(c.text);
    ASSERT_EQ(PatternCompile(pattern.c_str()), nullptr) << c.pattern;
    EXPECT_EQ(PatternExecute(text.c_str()), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

// Leaves the module without a current pattern: a compile that runs out of
// memory at its first block drops the old pattern and keeps nothing.
void DropCurrentPattern() {
  AllocFailureSwitch::Arm(1);
  EXPECT_STREQ(PatternCompile("drop"), pattern_msg::kOutOfMemory.data());
  AllocFailureSwitch::Disarm();
}

TEST(PatternMatch, AnchorsAlternationAndSearch) {
  ExpectMatches({
      {"abc", "xxabcxx", 1}, {"abc", "xxabxcx", 0},
      {"^abc", "xabc", 0},   {"^abc", "abcx", 1},
      {"abc$", "abc", 1},    {"abc$", "abc\nmore", 1},
      {"abc$", "abcd", 0},   {"^b", "a\nb", 0},  // an anchored pattern is tried at the start only
      {"^a\\|b", "xb", 0},   {"a\\|b", "xb", 1},
      {"a$b", "a$b", 1},                            // "$" inside the pattern is a character
      {"a^", "a^", 1},                              // so is "^" after the start
      {"^*", "*x", 1},                              // "^" takes no repetition: "*" is a character
      {"^*", "x*", 0},       {"a\\|\\|b", "x", 1},  // an empty alternative in the middle matches
      {"\\|a", "a", 0},                             // one at the start or the end fails
      {"a\\|", "x", 0},      {"a\\|", "a", 1},
      {"ab\\)cd", "ab", 1},  // an unmatched "\)" ends the pattern
      {"\\0", "abc", 0},     // a pattern that compiles to nothing
  });
}

TEST(PatternMatch, EmptyTextNeverMatches) {
  ExpectMatches({{"x*", "", 0}, {"x*", "q", 1}, {"$", "", 0}, {"\\(a*\\)", "", 0}});
}

TEST(PatternMatch, Repetitions) {
  ExpectMatches({
      {"a?ab", "ab", 0},  // the optional "a" is taken and never given back
      {"a*ab", "ab", 1},
      {"a*ab", "aaab", 1},
      {"a+", "b", 0},
      {"a+", "ba", 1},
      {"ba+c", "bc", 0},
      {"ba+c", "baac", 1},
      {"a**", "b", 0},  // the second "*" is a character
      {"a**", "aa*", 1},
      {"*a", "*a", 1},  // so is a leading one
      {"*a", "a", 0},
      {"\\(ab\\)*abc", "ababc", 1},  // occurrences of a group are given back
      {"\\(ab\\)?c", "c", 1},
      {"\\(ab\\)?c", "abc", 1},
      {"\\(ab\\)+c", "c", 0},
  });
}

TEST(PatternMatch, NoBacktrackingIntoAGroup) {
  ExpectMatches({
      {"\\(a*\\)ab", "aab", 0},  // the group keeps "aa"
      {"a*ab", "aab", 1},
      {"\\(a\\|ab\\)c", "abc", 0},  // the group's first way, "a", stands
      {"\\(ab\\|a\\)c", "abc", 1},
      {"\\(\\)", "a", 0},  // an empty group body matches nothing
  });
}

// A repeated group that can match empty text stops repeating instead of
// looping forever.
TEST(PatternMatch, EmptyGroupRepetitionEnds) {
  ExpectMatches({
      {"\\(a*\\)*", "b", 1},
      {"\\(a*\\)*b", "aab", 1},
      {"\\(x*\\)*y", "zzz", 0},
      {"\\(a*\\)+c", "xc", 1},
      {"\\(a*\\|b\\)*c", "abbc", 1},
      {"\\(\\(a\\)*\\)*$", "aaa", 1},
      {"\\(\\(a\\)*\\)*$", "aaab", 0},  // the end of the text is never a start
  });
}

TEST(PatternMatch, BackReferences) {
  ExpectMatches({
      {"\\(ab\\)\\1", "abab", 1},
      {"\\(ab\\)\\1", "abac", 0},
      {"\\(x*\\)y\\1", "yy", 0},  // an empty group text fails
      {"\\(x*\\)y\\1", "xyx", 1},
      {"\\([0-9]\\)\\1", "12334", 1},
      {"\\1a", "a", 0},            // a group that has not matched
      {"\\(a\\)x\\|\\1", "a", 0},  // nor one whose alternative failed
      {"\\(.\\)\\1", "ああ", 1},
      {"\\(.\\)\\1", "あい", 0},
      {"\\(.\\)\\1", "亜亜", 1},  // trail byte 0x9F is also a lead byte
      {"\\(.\\)\\1$", "亜亜", 1},
      {"\\(.\\)\\1", "亜唖", 0},
      {"\\(a\\)\\1*b", "aaaab", 1},
      // An occurrence given back takes its record with it: the reference
      // sees the group's text of the occurrences still taken.
      {"\\(.\\)*\\1", "ba", 0},
      {"\\(.\\)*\\1", "abc", 0},
      {"\\([^a]b*\\)*\\1", "b aaa", 0},
      {"\\(b?\\)*\\1+", "a bbb", 1},
      {"[ab]*\\(.?\\)*\\1", "aab", 1},
      // After an occurrence that consumed nothing, the rest is tried with it
      // and then without it (here the back reference needs the "a").
      {"\\(\\<a\\|b*\\)*\\1", "aa", 1},
  });
}

TEST(PatternMatch, Classes) {
  ExpectMatches({
      {"[a-c]", "b", 1},      {"[c-a]", "b", 1},    {"[a-c]", "d", 0},   {"[^a-c]", "\n", 1},
      {".", "\n", 0},         {"[^a-c]", "abc", 0}, {"[]a", "]a", 0},  // "[]" is an empty class
      {"[\\]]", "]", 1},      {"[-a]", "-", 0},                        // a leading "-" is ignored
      {"[-a]", "a", 1},       {"[a-c-e]", "d", 0},                     // so is one after a range
      {"[a-c-e]", "e", 1},    {"[c--x]", "c", 0},                      // 'c--' loses c
      {"[c--x]", "x", 1},     {"[ab", "a", 1},  // unterminated: the pending "b" is lost
      {"[ab", "b", 0},        {"[a-", "a", 0},      {"[a\\-z]", "-", 1}, {"[a\\-z]", "m", 0},
      {"[a-\\0x63]", "b", 1}, {"[\\0a]", "a", 1},  // a zero escape is skipped
      {"[xy]*z", "xyxz", 1},
  });
}

TEST(PatternMatch, WordBoundaries) {
  ExpectMatches({
      {"\\<abc", "x abc", 1},
      {"\\<abc", "abc", 1},
      {"\\<abc", "xabc", 0},
      {"abc\\>", "abc,", 1},
      {"abc\\>", "abc", 1},
      {"abc\\>", "abcd", 0},
      {"\\<abc\\>", "あabcい", 1},  // double-byte characters delimit words
      {"\\<abc\\>", "_abc_", 1},
      {"\\<abc", "1abc", 0},
      {"\\<abc", ":abc", 0},   // ":" is a word character
      {"\\<abc", "ｱabc", 0},   // so is half-width katakana
      {"\\<b", "亜亜亜b", 1},  // found behind bytes that all look like lead bytes
      {"b\\>", "b亜", 1},
      {"\\>", "abc,", 1},
      {"\\>", "abc", 0},  // the end of the text is never a start
      {"\\<", "...", 0},
  });
}

TEST(PatternMatch, Escapes) {
  ExpectMatches({
      {"\\0x41", "A", 1},
      {"\\0101", "A", 1},
      {"\\q", "q", 1},
      {"\\n", "a\nb", 1},
      {"\\t", "a\tb", 1},
      {"\\f", "\f", 1},
      {"\\b", "\b", 1},
      {"\\0x4A",
       "\x04"
       "A",
       1},  // only lower-case hexadecimal digits
      {"\\0x4A", "J", 0},
      {"\\0a", "a", 1},  // "\0" before a non-digit is dropped
      {"\\.", "a", 0},
      {"\\.", ".", 1},
      {"\\\\", "\\", 1},
      {"\\0x10061", "a", 1},  // characters are 16 bits
  });
}

TEST(PatternMatch, ShiftJisCharacters) {
  ExpectMatches({
      {"あ", "xあy", 1},
      {"あ", "い", 0},
      {"表", "表", 1},      // trail byte 0x5C is not a backslash
      {"\\\\", "表", 0},    // a character never matches a trail byte alone
      {"\\0x95", "表", 0},  // nor a lead byte alone
      {"\\0x955c", "表", 1},
      {"^.$", "表", 1},  // "." takes a double-byte character whole
      {"^..$", "表", 0},
      {"^.a", "表a", 1},
      {"[あ-う]", "い", 1},
      {"[う-あ]", "い", 1},
      {"[あ-う]", "え", 0},
      {"[^あ]", "あ", 0},
      {"[^あ]", "い", 1},
      {"[表]", "\\", 0},
      {"[表]", "表", 1},
      {"\\表", "表", 1},
      {"あ*い", "ああい", 1},
  });
}

// A lead byte just before the terminating zero is a one-byte character, in
// the pattern and in the text.
TEST(PatternMatch, LoneLeadByteAtTheEnd) {
  struct RawCase {
    const char* pattern;
    const char* text;
    int expected;
  } cases[] = {
      {"a\x82", "a\x82", 1}, {"a.$", "a\x82", 1},       {"\\0x82$", "a\x82", 1},
      {"\x82", "x\x82", 1},  {"\\(.\\)\\1", "\x82", 0}, {"\x82", "\x82\xa0", 0},
      {"\\\x82", "\x82", 1}, {"\\<", "\x82", 1},
  };
  for (const RawCase& c : cases) {
    ASSERT_EQ(PatternCompile(c.pattern), nullptr);
    EXPECT_EQ(PatternExecute(c.text), c.expected) << c.pattern;
  }
}

TEST(PatternMatch, GroupRecords) {
  ASSERT_EQ(PatternCompile("\\(a*\\)\\(b\\)"), nullptr);
  ASSERT_EQ(PatternExecute("xaab"), 1);
  const Pattern& p = *ThePatternState().pattern;
  EXPECT_EQ(p.matchedGroups, 0b111);
  EXPECT_EQ(p.groupStart[0], 1);
  EXPECT_EQ(p.groupEnd[0], 4);
  EXPECT_EQ(p.groupStart[1], 1);
  EXPECT_EQ(p.groupEnd[1], 3);
  EXPECT_EQ(p.groupStart[2], 3);
  EXPECT_EQ(p.groupEnd[2], 4);

  // Only groups on the successful path keep their bit.
  ASSERT_EQ(PatternCompile("\\(a\\)x\\|\\(b\\)"), nullptr);
  ASSERT_EQ(PatternExecute("ab"), 1);
  EXPECT_EQ(ThePatternState().pattern->matchedGroups, 0b101);

  // And a repeated group keeps the record of its last occurrence that the
  // match kept, not of one given back.
  struct RecordCase {
    const char* pattern;
    const char* text;
    int start, end;  // group 1
  } cases[] = {
      {"\\(.\\)+b", "bab", 1, 2},
      {"\\(a\\)*[ab]$", "aa", 0, 1},
      {"^ ?.+\\(.\\)+a", " aabab", 3, 4},
      {"\\(.\\|\\)*b", "aab", 1, 2},
  };
  for (const RecordCase& c : cases) {
    ASSERT_EQ(PatternCompile(c.pattern), nullptr);
    ASSERT_EQ(PatternExecute(c.text), 1) << c.pattern;
    const Pattern& q = *ThePatternState().pattern;
    EXPECT_EQ(q.matchedGroups & 2, 2) << c.pattern;
    EXPECT_EQ(q.groupStart[1], c.start) << c.pattern;
    EXPECT_EQ(q.groupEnd[1], c.end) << c.pattern;
  }
}

// A tenth "\(" acts as "\)": here it ends the whole pattern.
TEST(PatternMatch, TenthGroupEndsTheList) {
  ExpectMatches({
      {"\\(1\\)\\(2\\)\\(3\\)\\(4\\)\\(5\\)\\(6\\)\\(7\\)\\(8\\)\\(9\\)\\(x", "123456789", 1},
      {"\\(1\\)\\(2\\)\\(3\\)\\(4\\)\\(5\\)\\(6\\)\\(7\\)\\(8\\)\\(9\\)\\9", "1234567899", 1},
      {"\\(1\\)\\(2\\)\\(3\\)\\(4\\)\\(5\\)\\(6\\)\\(7\\)\\(8\\)\\(9\\)\\9", "123456789", 0},
  });
}

TEST(PatternCompile, EmptyTextKeepsTheCurrentPattern) {
  DropCurrentPattern();
  EXPECT_STREQ(PatternCompile(""), "No previous regular expression");
  EXPECT_STREQ(PatternCompile(nullptr), "No previous regular expression");
  EXPECT_EQ(PatternExecute("abc"), 0);

  ASSERT_EQ(PatternCompile("abc"), nullptr);
  EXPECT_EQ(PatternCompile(""), nullptr);
  EXPECT_EQ(PatternCompile(nullptr), nullptr);
  EXPECT_EQ(PatternExecute("xabc"), 1);
  EXPECT_EQ(PatternExecute("xab"), 0);
}

// Compiling the same text again, directly or after another pattern, gives
// the same results, and no result leaks from one text to the next.
TEST(PatternCompile, SameTextSameMatches) {
  const char* pattern = "\\(a*\\)b\\|\\<c\\1";
  const std::vector<const char*> texts = {"aab", "aac", "aab", "xc", "c", "x c", "aaa", "ab"};
  auto run = [&] {
    std::vector<int> results;
    for (const char* t : texts) results.push_back(PatternExecute(t));
    return results;
  };
  ASSERT_EQ(PatternCompile(pattern), nullptr);
  const std::vector<int> first = run();
  EXPECT_EQ(first, (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 1}));
  ASSERT_EQ(PatternCompile(pattern), nullptr);
  EXPECT_EQ(run(), first);
  ASSERT_EQ(PatternCompile("zz"), nullptr);
  ASSERT_EQ(PatternCompile(pattern), nullptr);
  EXPECT_EQ(run(), first);
}

TEST(PatternCompile, OutOfMemoryAtEveryBlockLeavesNoPattern) {
  const char* pattern = "^\\(a[b-d]*\\)\\|[^x-z]e\\1$";
  ASSERT_EQ(PatternCompile("other"), nullptr);
  AllocFailureSwitch::Arm(0);
  ASSERT_EQ(PatternCompile(pattern), nullptr);
  const long blocks = AllocFailureSwitch::count();
  ASSERT_GT(blocks, 8);
  for (long n = 1; n <= blocks; ++n) {
    ASSERT_EQ(PatternCompile("other"), nullptr);
    AllocFailureSwitch::Arm(n);
    EXPECT_STREQ(PatternCompile(pattern), "Out of memory") << "block " << n;
    AllocFailureSwitch::Disarm();
    EXPECT_STREQ(PatternCompile(""), "No previous regular expression");
    EXPECT_EQ(PatternExecute("abc"), 0);
  }
  ASSERT_EQ(PatternCompile(pattern), nullptr);
  EXPECT_EQ(PatternExecute("abcd"), 1);
}

// Long column values: the matcher does not recurse once per occurrence, and
// looking back at the previous character does not walk from the start.
TEST(PatternMatch, LongTexts) {
  std::string text(32767, 'a');
  ASSERT_EQ(PatternCompile("a*b"), nullptr);
  EXPECT_EQ(PatternExecute(text.c_str()), 0);
  EXPECT_EQ(PatternExecute((text + "b").c_str()), 1);
  ASSERT_EQ(PatternCompile("\\(a\\)*b"), nullptr);
  EXPECT_EQ(PatternExecute((text + "b").c_str()), 1);
  ASSERT_EQ(PatternCompile("[^b]+$"), nullptr);
  EXPECT_EQ(PatternExecute(text.c_str()), 1);

  std::string kanji;
  for (int i = 0; i < 16000; ++i) kanji += "\x88\x9f";  // every byte in the lead range
  ASSERT_EQ(PatternCompile("\\<b"), nullptr);
  EXPECT_EQ(PatternExecute((kanji + "b").c_str()), 1);
  EXPECT_EQ(PatternExecute((kanji + "\xb1"
                                    "b")
                               .c_str()),
            0);
  ASSERT_EQ(PatternCompile("a*a*a*a*a*a*a*a*a*a*a*a*c"), nullptr);
  EXPECT_EQ(PatternExecute(text.substr(0, 2000).c_str()), 0);
}

}  // namespace
}  // namespace velm
