/*
 * Checks ParseOptions: the settings it leaves in the global driver state, its result code, and
 * what it prints on which stream. Parse resets the driver, builds an argv from the words of a
 * Parsed and captures both streams during the call. Good command lines must print nothing, help
 * goes to standard output, and bad switches go to standard error.
 */
#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "driver/messages.h"
#include "tests/driver/capture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::CapturedStream;
using testing::IconvToCp932;

// Runs ParseOptions on "VELMSQL" followed by `args`; the strings outlive the
// checks that read the settings pointing into them.
struct Parsed {
  explicit Parsed(std::vector<std::string> a) : args(std::move(a)) {}
  std::vector<std::string> args;
  int result = 0;
  std::string out;
  std::string err;
};

// Fills the caller's object instead of returning a new one: the driver settings may point into
// p->args, so those strings must stay where they are until the checks are done. Only the argv
// array itself ends with this call.
void Parse(Parsed* p) {
  // The driver state is global; without this, settings of the previous case would show in this
  // one.
  ResetDriver();
  std::vector<char*> argv;
  static char name[] = "VELMSQL";
  argv.push_back(name);
  for (std::string& a : p->args) argv.push_back(a.data());
  CapturedStream out(stdout);
  CapturedStream err(stderr);
  p->result = ParseOptions(static_cast<int>(argv.size()), argv.data());
  p->out = out.Text();
  p->err = err.Text();
}

TEST(Options, SetTheDriverSettings) {
  // In displayMode "n" gives 1, "ns" gives 2 and "a" adds 4, so "-dnsa" is 2 + 4 = 6; "-nd" gives
  // -1. The word after "-f" is taken whatever it is, while "-d" leaves a word that starts with "-"
  // to be read as a switch: {"-d", "-v"} turns verbose on and keeps the blank delimiter.
  struct Case {
    std::vector<std::string> args;
    int verbose;
    int displayMode;
    std::string delimiter;
    const char* inputFileName;  // nullptr: none
  } cases[] = {
      {{}, 0, 0, " ", nullptr},
      {{"-v"}, 1, 0, " ", nullptr},
      {{"-V"}, 1, 0, " ", nullptr},
      {{"-f", "in.sql"}, 0, 0, " ", "in.sql"},
      {{"-F", "in.sql", "-f", "b.sql"}, 0, 0, " ", "b.sql"},
      {{"-f", "-v"}, 0, 0, " ", "-v"},
      {{"-d", ","}, 0, 0, ",", nullptr},
      {{"-d", "-v"}, 1, 0, " ", nullptr},
      {{"-dn", "out.txt"}, 0, 1, "out.txt", nullptr},
      {{"-d", ""}, 0, 0, "", nullptr},
      {{"-d", " | "}, 0, 0, " | ", nullptr},
      {{"-dn"}, 0, 1, " ", nullptr},
      {{"-dns"}, 0, 2, " ", nullptr},
      {{"-DNS"}, 0, 2, " ", nullptr},
      {{"-da"}, 0, 4, " ", nullptr},
      {{"-dNa"}, 0, 5, " ", nullptr},
      {{"-dnsa"}, 0, 6, " ", nullptr},
      {{"-dn", "-ds"}, 0, 1, " ", nullptr},  // other -d words keep the mode
      {{"-da", "-dan", ";"}, 0, 4, ";", nullptr},
      {{"-dns", "-dnsax"}, 0, 2, " ", nullptr},
      {{"-nd"}, 0, -1, " ", nullptr},
      {{"-ND", "-d"}, 0, 0, " ", nullptr},
      {{"-d", "-nd"}, 0, -1, " ", nullptr},
      {{"-v", "-dna", "\t", "-f", "x"}, 1, 5, "\t", "x"},
  };
  for (Case& c : cases) {
    Parsed p(c.args);
    Parse(&p);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.result, kOptionsGoOn) << label;
    EXPECT_EQ(p.out + p.err, "") << label;
    const DriverState& d = Driver();
    EXPECT_EQ(d.verbose, c.verbose) << label;
    EXPECT_EQ(d.displayMode, c.displayMode) << label;
    EXPECT_EQ(d.delimiter, c.delimiter) << label;
    // Tested apart because a missing name is a null pointer, not an empty string.
    if (c.inputFileName == nullptr) {
      EXPECT_EQ(d.inputFileName, nullptr) << label;
    } else {
      ASSERT_NE(d.inputFileName, nullptr) << label;
      EXPECT_STREQ(d.inputFileName, c.inputFileName) << label;
    }
  }
}

TEST(Options, HelpPrintsUsageOnStandardOutput) {
  const std::string usage(msg::kUsage);
  // "-h" may be followed by other letters, as in "-hx", but "-?" has to stand alone. In the last
  // list help ends the parsing, so "-bad" is never complained about.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"-HELP"}, {"-hx"}, {"-?"}, {"-v", "-?", "-bad"}}) {
    Parsed p(args);
    Parse(&p);
    EXPECT_EQ(p.result, kOptionsHelp) << args[0];
    EXPECT_EQ(p.out, usage);
    EXPECT_EQ(p.err, "");
  }
}

TEST(Options, BadSwitchPrintsUsageAndMessageOnStandardError) {
  // The last one is longer than any message buffer: it must be shown whole.
  const std::vector<std::string> bads = {
      "-?x", "-x", "x", "-nd2", "-vv", "-", "", "-ff", "-" + std::string(20000, 'z')};
  for (std::string bad : bads) {
    // The "-h" after the bad word must have no effect: parsing stops at the first bad word, so the
    // result is kOptionsBad and not kOptionsHelp.
    Parsed p({"-v", bad, "-h"});
    Parse(&p);
    EXPECT_EQ(p.result, kOptionsBad) << bad;
    EXPECT_EQ(p.out, "") << bad;
    // The usage comes first and the message last, with an empty line between them.
    EXPECT_EQ(p.err, std::string(msg::kUsage) + "\n" +
                         IconvToCp932("スイッチの指定が間違っています(" + bad + ")\n"))
        << bad;
  }
}

TEST(Options, FWithoutNamePrintsTheMessageOnly) {
  // A missing name is not treated like an unknown switch: the usage is left out and the message
  // starts with a line end.
  Parsed p({"-v", "-f"});
  Parse(&p);
  EXPECT_EQ(p.result, kOptionsBad);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, IconvToCp932("\nスイッチの指定が間違っています(-f)\n"));
}

TEST(Options, UsageText) {
  std::FILE* f = std::tmpfile();
  PrintUsage(f);
  // Room for more than the whole usage text; the resize below cuts the string to the bytes really
  // read.
  std::string out(2048, '\0');
  // Going from writing to reading on one stream needs a reposition in between; this also takes it
  // back to the start.
  std::rewind(f);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  // The text is written out again here, so a change to the usage message fails this test until
  // both are changed.
  EXPECT_EQ(out,
            IconvToCp932(
                "\n"
                "VELMSQL32 Version 1.3 for VELM Version 1.33 Nov.1999\n"
                "\n"
                "  VELMSQL [-options]\n"
                "   -f ＳＱＬファイル名  ：ＳＱＬテキストファイル名の指定\n"
                "   -v \u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000  ：実行結果を表示する。\n"
                "   -d[n[s]][a][区切り子]：問い合わせ結果を表示する。(select)\n"
                "   -nd                  ：問い合わせ結果を表示しない。(select)\n"
                "   -h[elp] or -?        ：スイッチの使い方を表示する。\n"));
}

}  // namespace
}  // namespace velm
