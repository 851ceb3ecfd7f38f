/*
 * Checks the CP932 texts the driver prints: the title for each error code, the frame ReportErrorTo
 * puts around a message, and the messages of driver/messages.h. Expected texts are mostly written
 * in UTF-8 and converted by IconvToCp932, apart from the conversion that made the program's own
 * texts. Output goes to a temporary file and is read back as raw bytes.
 */
#include "driver/report_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver/messages.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::IconvToCp932;

// Returns at most 256 bytes; a case with longer output would be cut and fail its comparison.
std::string Report(int code, std::string_view text) {
  std::FILE* f = std::tmpfile();
  ReportErrorTo(f, code, text);
  std::string out(256, '\0');
  std::rewind(f);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

std::string Title(int code) {
  TitleBuffer scratch;
  // Copied into a string at once, because the title may lie in `scratch`, which ends with this
  // function.
  return std::string(ErrorTitle(code, scratch));
}

TEST(Catalogue, EveryListedCodeHasItsTitle) {
  struct Case {
    int code;
    const char* utf8;
  } cases[] = {
      {1, "ファイルオープンエラー"},
      {2, "メモリが足りません"},
      {3, "ディスクの容量が不足です"},
      {4, "構文に誤りがあります"},
      {5, "データファイルが未オープンです"},
      {6, "データファイルが満杯です"},
      {7, "表が使用中です"},
      {10, "該当レコードが見つかりません"},
      {11, "索引ファイル重複エラー"},
      {20, "小さいレコードを見つけました(LOCLT)"},
      {21, "等しいレコードを見つけました(LOCEQ)"},
      {22, "大きいレコードを見つけました(LOCGR)"},
      {30, "小さいレコードを見つけました(CMPLT)"},
      {31, "等しいレコードを見つけました(CMPEQ)"},
      {32, "大きいレコードを見つけました(CMPGR)"},
      {99, "エラー発生(NG)"},
      {101, "索引ファイルオープンクローズエラー"},
      {102, "索引ファイル読み出しエラー"},
      {103, "索引ファイル書き込みエラー"},
      {201, "例外01"},
      {202, "例外02"},
      {203, "例外03"},
      {204, "例外04"},
      {205, "例外05"},
      {206, "例外06"},
      {207, "例外07"},
      {208, "例外08"},
      {209, "例外09"},
      {210, "例外10"},
      {211, "例外11"},
      {212, "例外12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Title(c.code), IconvToCp932(c.utf8)) << "code " << c.code;
  }
}

TEST(Catalogue, UnlistedCodesGetTheOtherErrorTitle) {
  // Mostly the neighbours of listed codes, such as 8, 9 and 213, plus 0. The largest int gives the
  // longest number the title buffer has to hold.
  for (int code : {0, 8, 9, 12, 19, 23, 29, 33, 98, 100, 104, 200, 213, 99999, 2147483647}) {
    EXPECT_EQ(Title(code), IconvToCp932("その他のエラー(" + std::to_string(code) + ")"))
        << "code " << code;
  }
}

TEST(ReportError, FramesTheMessage) {
  const std::string other0 = IconvToCp932("その他のエラー(0)");
  const std::string other100 = IconvToCp932("その他のエラー(100)");
  const std::string ex12 = IconvToCp932("例外12");
  const std::string ex01 = IconvToCp932("例外01");
  // A negative code leaves out the title line, so -1 with "message" gives "\nmessage\n". Code 0 is
  // not negative and gets the "other error" title, followed by the text on its own line.
  struct Case {
    int code;
    std::string text;
    std::string expected;
  } cases[] = {
      {-1, "message", "\nmessage\n"},
      {-7, "message", "\nmessage\n"},
      {-1, "", "\n\n"},
      {0, "t", "\n" + other0 + "\nt\n"},
      {100, "t", "\n" + other100 + "\nt\n"},
      {212, "t", "\n" + ex12 + "\nt\n"},
      {201, "detail\ncreate table t (a x(1))", "\n" + ex01 + "\ndetail\ncreate table t (a x(1))\n"},
      // A text that ends with a line end leaves an empty line before the end.
      {201, "stmt\n", "\n" + ex01 + "\nstmt\n\n"},
      {-1, "stmt\n", "\nstmt\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Report(c.code, c.text), c.expected) << "code " << c.code;
  }
}

TEST(ReportError, WritesOnStandardError) {
  std::FILE* f = std::tmpfile();
  int saved = ::dup(2);
  // Empties the buffer while descriptor 2 still points at the old place, so that earlier text does
  // not land in the file.
  std::fflush(stderr);
  ::dup2(::fileno(f), 2);
  ReportError(4, "select");
  // Must come before descriptor 2 is pointed back, or text still in the buffer would miss the
  // file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // 64 bytes are enough: 1 + 20 for the title + 1 + 6 for "select" + 1 = 29.
  std::string out(64, '\0');
  std::rewind(f);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  EXPECT_EQ(out, IconvToCp932("\n構文に誤りがあります\nselect\n"));
}

// Every text of driver/messages.msg, as the program prints it, equals an
// independent conversion of its UTF-8 source.
TEST(Messages, EveryDriverMessageIsCp932OfItsSource) {
  // With an empty table the loop below would check nothing and still pass.
  ASSERT_GT(std::size(msg::kAllMessages), 0u);
  for (const MessageEntry& m : msg::kAllMessages) {
    EXPECT_EQ(m.cp932, IconvToCp932(m.utf8)) << m.name;
  }
}

TEST(Messages, UsageLineWithFullWidthSpaces) {
  // "   -v " then eight full-width spaces (0x81 0x40), two blanks and the
  // full-width colon.
  std::string line = "   -v ";
  // The bytes are spelt out, so this check does not rest on IconvToCp932 as the others do.
  for (int i = 0; i < 8; ++i) line += "\x81\x40";
  line += "  \x81\x46";
  EXPECT_NE(msg::kUsage.find(line), std::string_view::npos);
}

}  // namespace
}  // namespace velm
