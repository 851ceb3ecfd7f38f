/*
 * Walks the arguments once, left to right, and writes each setting straight into Driver(), so
 * whatever was set before a help or bad switch stays set. The return value tells the caller
 * whether to go on. The input file name is only stored here; opening it is left to the caller.
 */
#include "driver/options.h"

#include <string>
#include <string_view>

#include "common/ascii.h"
#include "driver/driver_state.h"
#include "driver/messages.h"
#include "driver/report_error.h"

namespace velm {
namespace {

// Reports "<bad switch>(<argument>)" without a title; the argument is shown
// whole, however long.
void ReportBadSwitch(const char* argument) {
  ReportError(-1, std::string(msg::kBadSwitch) + "(" + argument + ")");
}

// The display mode named by a -d option; other -d words keep `current`.
int DisplayModeOf(std::string_view arg, int current) {
  static constexpr struct {
    std::string_view word;
    int mode;
  } kModes[] = {{"-d", 0}, {"-dn", 1}, {"-da", 4}, {"-dns", 2}, {"-dna", 5}, {"-dnsa", 6}};
  for (const auto& m : kModes) {
    if (EqualsIgnoreCase(arg, m.word)) return m.mode;
  }
  return current;
}

}  // namespace

int ParseOptions(int argc, char** argv) {
  DriverState& d = Driver();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const bool hasNext = i + 1 < argc;
    if (EqualsIgnoreCase(arg, "-v")) {
      d.verbose = 1;
    } else if (EqualsIgnoreCase(arg, "-f")) {
      if (!hasNext) {
        ReportBadSwitch(argv[i]);
        return kOptionsBad;
      }
      // The next argument is taken whatever it looks like: "-f -v" names a file "-v" and does not
      // turn on verbose.
      d.inputFileName = argv[++i];
    } else if (StartsWithIgnoreCase(arg, "-d")) {
      d.displayMode = DisplayModeOf(arg, d.displayMode);
      // With "-dn , -v" the "," becomes the delimiter and "-v" is still parsed as an option. An
      // empty argument also counts as a delimiter, since its first character is the closing zero.
      if (hasNext && argv[i + 1][0] != '-') d.delimiter = argv[++i];
    } else if (EqualsIgnoreCase(arg, "-nd")) {
      d.displayMode = kDisplayNone;
    } else if (StartsWithIgnoreCase(arg, "-h") || arg == "-?") {
      PrintUsage(stdout);
      return kOptionsHelp;
    } else {
      PrintUsage(stderr);
      ReportBadSwitch(argv[i]);
      return kOptionsBad;
    }
  }
  return kOptionsGoOn;
}

void PrintUsage(std::FILE* stream) {
  std::fwrite(msg::kUsage.data(), 1, msg::kUsage.size(), stream);
  std::fflush(stream);
}

}  // namespace velm
