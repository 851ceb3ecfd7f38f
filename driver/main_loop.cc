#include "driver/main_loop.h"

#include <new>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "common/text_encoding.h"
#include "driver/classifier.h"
#include "driver/driver_state.h"
#include "driver/messages.h"
#include "driver/options.h"
#include "driver/report_error.h"
#include "driver/utf8_output.h"

namespace velm {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens the statement file.  A directory opens on POSIX but cannot be read;
// it is refused here like any other input that cannot be opened, rather than
// read as an empty input.
InputFile OpenInput(const char* name) {
  InputFile file(std::fopen(name, "r"));
  struct stat st;
  if (file && ::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) file.reset();
  return file;
}

bool HasPrintableByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E;
  });
}

void PrintTerminated() {
  std::fflush(stdout);
  std::fwrite(msg::kTerminatedByControlC.data(), 1, msg::kTerminatedByControlC.size(), stderr);
}

// Hands what the statement printed to standard output and standard error
// on to their destinations, so that a reader on a pipe sees it now, and
// returns `status`, or 1 in place of 0 when either stream has failed (a
// full disk, a closed pipe whose SIGPIPE is ignored).  The failure is
// reported on standard error once per run; where standard error itself
// failed the report goes nowhere, and the status tells.
int FlushOutput(int status) {
  const bool outFailed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  const bool errFailed = std::fflush(stderr) != 0 || std::ferror(stderr) != 0;
  if (!outFailed && !errFailed) return status;
  DriverState& d = Driver();
  if (!d.outputFailureReported) {
    d.outputFailureReported = true;
    ReportError(-1, msg::kOutputWriteFailed);
  }
  return status != 0 ? status : 1;
}

// Reads and runs statements until one fails, the input ends or Ctrl-C is
// pressed; returns the status of the run.
int RunStatements(const RunnerTable& runners) {
  DriverState& d = Driver();
  for (;;) {
    std::optional<std::string_view> statement = d.reader.ReadStatement(d.inputStream);
    if (!statement) return 1;  // too long; reported by the reader
    if (statement->empty()) return 0;
    d.currentStatement = *statement;
    StatementKind kind = ClassifyStatement(*statement);
    if (kind == StatementKind::Unrecognized) {
      if (HasPrintableByte(*statement)) {
        // A statement that was not run is a failure of the run: a script
        // that goes on with `&&` must not take it for success.
        ReportError(-1, msg::kSqlSyntaxWrong);
        return 1;
      }
    } else {
      const int status = FlushOutput(runners[static_cast<std::size_t>(kind)](*statement));
      if (status != 0) return status;
    }
    if (TakeInterrupt()) {
      PrintTerminated();
      return 0;
    }
  }
}

}  // namespace

int RunVelmsql(int argc, char** argv, const RunnerTable& runners, const char* encodingName) {
  DriverState& d = Driver();
  const std::optional<Encoding> encoding = EncodingFromName(encodingName);
  const bool utf8 = encoding == Encoding::kUtf8;
  // UTF-8 needs the C library's conversions both ways.
  if (!encoding || (utf8 && (!d.reader.ReadUtf8() || !ConvertStandardStreamsToUtf8()))) {
    d.reader.ReadCp932();
    ReportError(-1, std::string(msg::kBadEncoding) + "(" + encodingName + ")");
    return FlushOutput(1);
  }
  const int parsed = ParseOptions(argc, argv);
  int status = parsed == kOptionsHelp ? 0 : parsed;
  InputFile input;
  if (parsed == kOptionsGoOn) {
    if (d.inputFileName != nullptr) {
      input = OpenInput(d.inputFileName);
      if (input) d.inputStream = input.get();
    }
    if (d.inputFileName != nullptr && !input) {
      ReportError(-1, std::string(msg::kInputNotOpened) + "(" + d.inputFileName + ")");
      status = 1;
    } else {
      InstallInterruptHandler();
      // The runners catch std::bad_alloc themselves; one thrown between
      // statements (the reader's containers) ends the run the same way.
      try {
        status = RunStatements(runners);
      } catch (const std::bad_alloc&) {
        ReportError(velm::status::kNoMemory, {});
        status = velm::status::kNoMemory;
      }
    }
  }
  if (TakeInterrupt()) PrintTerminated();
  RestoreInterruptHandler();
  status = FlushOutput(status);
  if (utf8 && !RestoreStandardStreams() && status == 0) status = 1;
  d.reader.ReadCp932();
  if (input) {
    d.inputStream = stdin;  // the stream is closed with `input`
    d.reader.Reset();
  }
  return status;
}

}  // namespace velm
