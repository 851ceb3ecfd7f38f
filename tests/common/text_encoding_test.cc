#include "common/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace velm {
namespace {

// "日本" in UTF-8 and in CP932.
const std::string kNihonUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC";
const std::string kNihonCp932 = "\x93\xFA\x96\x7B";

TEST(EncodingFromNameTest, Names) {
  EXPECT_EQ(EncodingFromName(nullptr), Encoding::kCp932);
  EXPECT_EQ(EncodingFromName(""), Encoding::kCp932);
  EXPECT_EQ(EncodingFromName("cp932"), Encoding::kCp932);
  EXPECT_EQ(EncodingFromName("UTF-8"), Encoding::kUtf8);
  EXPECT_EQ(EncodingFromName("utf8"), Encoding::kUtf8);
  for (const char* bad : {"UTF-16", "latin1", "UTF-8 ", "SJIS"}) {
    EXPECT_EQ(EncodingFromName(bad), std::nullopt) << bad;
  }
}

TEST(TextConverterTest, WholeTexts) {
  EXPECT_EQ(Cp932ToUtf8("a\\b " + kNihonCp932), "a\\b " + kNihonUtf8);
  std::string out;
  ASSERT_TRUE(Utf8ToCp932("x=" + kNihonUtf8, &out));
  EXPECT_EQ(out, "x=" + kNihonCp932);
}

TEST(TextConverterTest, BytesThatAreNotCp932PassUnchangedToUtf8) {
  // 0xFD-0xFF and a first byte before a blank are not CP932 characters.
  EXPECT_EQ(Cp932ToUtf8("a\xFF"
                        "b\x81 c"),
            "a\xFF"
            "b\x81 c");
  EXPECT_EQ(Cp932ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(TextConverterTest, CharactersSplitAcrossPiecesWaitForTheRest) {
  TextConverter toCp932(TextConverter::Direction::kUtf8ToCp932);
  ASSERT_TRUE(toCp932.ok());
  std::string out;
  for (char c : kNihonUtf8) ASSERT_TRUE(toCp932.Convert(std::string(1, c), &out, false));
  EXPECT_EQ(out, kNihonCp932);

  TextConverter toUtf8(TextConverter::Direction::kCp932ToUtf8);
  out.clear();
  ASSERT_TRUE(toUtf8.Convert("\x93", &out, false));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(toUtf8.Convert("\xFA!", &out, false));
  EXPECT_EQ(out, "\xE6\x97\xA5!");
  // A first byte left at the very end goes out as it is.
  ASSERT_TRUE(toUtf8.Convert("\x96", &out, true));
  EXPECT_EQ(out, "\xE6\x97\xA5!\x96");
}

TEST(TextConverterTest, Utf8WithoutCp932FormStopsAtTheCharacter) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"ab\xF0\x9F\x98\x80z", 2},  // an emoji has no CP932 form
      {"ab\xC3\xA9", 2},           // nor has e with an acute accent
      {kNihonUtf8 + "\xFF", 6},    // not UTF-8 at all
      {"abc\xE6\x97", 3},          // cut off at the end
  };
  for (const Case& c : cases) {
    std::string out;
    std::size_t offset = 99;
    EXPECT_FALSE(Utf8ToCp932(c.text, &out, &offset)) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
  }
  // In a stream, the offset counts from the piece that holds the character.
  TextConverter converter(TextConverter::Direction::kUtf8ToCp932);
  std::string out;
  ASSERT_TRUE(converter.Convert("line one\n", &out, false));
  std::ptrdiff_t bad = -1;
  EXPECT_FALSE(converter.Convert("x\xC3\xA9", &out, false, &bad));
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(out, "line one\nx");
}

}  // namespace
}  // namespace velm
