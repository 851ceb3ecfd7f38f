#include "driver/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/page_alloc.h"

namespace velm {
namespace {

std::vector<std::string> Words(std::string_view text) {
  TokenList list(Tokenize(text));
  std::vector<std::string> out;
  for (const Token* t = list.get(); t != nullptr; t = t->next) {
    EXPECT_EQ(t->text[t->length], '\0');
    out.emplace_back(t->view());
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Tokenizer, SplitsWordsPunctuationAndQuotes) {
  struct Case {
    std::string text;
    V tokens;
  } cases[] = {
      {"a(b,c)", {"a", "(", "b", ",", "c", ")"}},
      {"t.c", {"t", ".", "c"}},
      {"x_y", {"x_y"}},
      {"dir/t", {"dir/t"}},
      {"c:\\dir\\t", {"c:\\dir\\t"}},
      {"  insert\t\r\n into  ", {"insert", "into"}},
      {"a<=b", {"a", "<", "=", "b"}},
      {"\"two words\"", {"\"", "two words", "\""}},
      {"v = \" a\tb\n \" x", {"v", "=", "\"", " a\tb\n ", "\"", "x"}},
      {"\"\"", {"\"", "\""}},
      {"(\"\",\"x\")", {"(", "\"", "\"", ",", "\"", "x", "\"", ")"}},
      {"\"open to the end ", {"\"", "open to the end "}},
      {"\"a;b#c(d)\"", {"\"", "a;b#c(d)", "\""}},
      // Capital Q is word material like any other letter.
      {"Qty char(4)", {"Qty", "char", "(", "4", ")"}},
      {"qty", {"qty"}},
      // Shift-JIS second bytes equal to |, @, [ and to the quote stay inside.
      {"a\x95\x7C"
       "b",
       {"a\x95\x7C"
        "b"}},
      {"\x81\x40\x88\x5B", {"\x81\x40\x88\x5B"}},
      {"\"\x81\"x\" y", {"\"", "\x81\"x", "\"", "y"}},
      {"\x95\x20"
       "c",
       {"\x95\x20"
        "c"}},
      // A first byte with nothing after it ends the word.
      {"ab\x81", {"ab\x81"}},
      // Half-width katakana (0xA1..0xDF) are single bytes of word material.
      {"\xB1\xB2(", {"\xB1\xB2", "("}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Words(c.text), c.tokens) << "text: " << c.text;
  }
}

TEST(Tokenizer, EveryPunctuationByteIsATokenOfItsOwn) {
  for (char c : std::string_view("!#$%&'()=-`^|{}[]~@*+;?.,<>")) {
    std::string text = std::string("x") + c + "y";
    EXPECT_EQ(Words(text), (V{"x", std::string(1, c), "y"})) << "byte " << c;
  }
  // Word material that looks like punctuation elsewhere.
  for (char c : std::string_view("_/:\\0aZ")) {
    std::string text = std::string("x") + c + "y";
    EXPECT_EQ(Words(text), V{text}) << "byte " << c;
  }
}

TEST(Tokenizer, NoTokensGivesNone) {
  EXPECT_EQ(Tokenize(""), nullptr);
  EXPECT_EQ(Tokenize(" \t\r\n  "), nullptr);
}

TEST(Tokenizer, PositionsPointIntoTheText) {
  std::string text = "select \"a b\" from t";
  TokenList list(Tokenize(text));
  std::vector<std::size_t> offsets;
  for (const Token* t = list.get(); t != nullptr; t = t->next) {
    offsets.push_back(static_cast<std::size_t>(t->position - text.data()));
  }
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 7, 8, 11, 13, 18}));
}

TEST(Tokenizer, TokenHelpersCompare) {
  TokenList list(Tokenize("InSeRt into"));
  EXPECT_TRUE(TokenIs(list.get(), "insert"));
  EXPECT_FALSE(TokenEquals(list.get(), "insert"));
  EXPECT_TRUE(TokenEquals(list.get(), "InSeRt"));
  EXPECT_FALSE(TokenIs(list.get(), "inser"));
  EXPECT_FALSE(TokenIs(nullptr, "insert"));
  EXPECT_FALSE(TokenEquals(nullptr, ""));
}

// Every allocation of a tokenization may fail; each failure must give none
// and leave nothing allocated (the sanitizer build checks for leaks).
TEST(Tokenizer, EveryAllocationFailureGivesNone) {
  const std::string text = "insert into t (a, b) values (\"x y\", \"\")";
  const std::size_t tokens = Words(text).size();
  AllocFailureSwitch::Arm(0);
  { TokenList all(Tokenize(text)); }
  const long needed = AllocFailureSwitch::count();
  EXPECT_EQ(needed, static_cast<long>(tokens));  // one block per token
  for (long n = 1; n <= needed; ++n) {
    for (bool sticky : {false, true}) {
      AllocFailureSwitch::Arm(n, sticky);
      Token* list = Tokenize(text);
      EXPECT_EQ(list, nullptr) << "failing allocation " << n;
      FreeTokens(list);
    }
  }
  AllocFailureSwitch::Disarm();
  EXPECT_EQ(Words(text).size(), tokens);
}

std::vector<std::string> ListWords(const Token* first) {
  std::vector<std::string> out;
  for (const Token* t = first; t != nullptr; t = t->next) out.emplace_back(t->view());
  return out;
}

TEST(Tokenizer, AKeptListGoesOnlyToTheSameTextAtTheSameAddress) {
  std::string text = "insert into t values (\"a b\")";
  const Token* kept = TokenizeAndKeep(text);
  ASSERT_NE(kept, nullptr);
  const V expected = {"insert", "into", "t", "values", "(", "\"", "a b", "\"", ")"};
  EXPECT_EQ(ListWords(kept), expected);

  // A copy of the text elsewhere is tokenized on its own.
  const std::string copy = text;
  TokenList other(Tokenize(copy));
  EXPECT_NE(other.get(), kept);
  EXPECT_EQ(other->position, copy.data());

  // The same text takes the kept list over, once.
  TokenList taken(Tokenize(text));
  EXPECT_EQ(taken.get(), kept);
  EXPECT_EQ(ListWords(taken.get()), expected);
  EXPECT_EQ(taken->position, text.data());
  TokenList again(Tokenize(text));
  EXPECT_NE(again.get(), taken.get());
  EXPECT_EQ(ListWords(again.get()), expected);

  // Bytes changed in place after the list was kept: the list is not used.
  ASSERT_NE(TokenizeAndKeep(text), nullptr);
  text[0] = 'X';
  TokenList changed(Tokenize(text));
  EXPECT_EQ(changed->view(), "Xnsert");
  // A shorter view of the same buffer is another text.
  ASSERT_NE(TokenizeAndKeep(text), nullptr);
  TokenList shorter(Tokenize(std::string_view(text).substr(0, 6)));
  EXPECT_EQ(ListWords(shorter.get()), V{"Xnsert"});
}

}  // namespace
}  // namespace velm
