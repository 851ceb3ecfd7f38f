/*
 * Ends a statement's run with output that depends on its result. FinishRun and FinishCountedRun
 * print a success line or hand over to ReportFailure, which picks the detail text and passes it
 * through ComposeDetail to ReportError; the result code goes back unchanged. They share the
 * driver's state: the verbose setting, the statement counter and the message buffer.
 */
#include "statements/runner_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/driver_state.h"
#include "driver/messages.h"
#include "driver/report_error.h"

namespace velm {

void PrintProgress(std::string_view line) {
  // A terminal shows the line at once: the tables go first.
  (void)ReleaseLocksIfInputIdle();
  DriverState& driver = Driver();
  // FinishRun gets here only when verbose is set, so quiet runs do not advance the counter through
  // it. A counter at 41 prints as "000042: ".
  ++driver.statementCounter;
  std::printf("%06ld: ", static_cast<long>(driver.statementCounter));
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void PrintProgressCount(long count, std::string_view line) {
  (void)ReleaseLocksIfInputIdle();
  DriverState& driver = Driver();
  ++driver.statementCounter;
  std::printf("%06ld: %ld ", static_cast<long>(driver.statementCounter), count);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int ReportTableBusy(std::string_view statement) {
  ReportError(status::kTableBusy, ComposeDetail({}, statement));
  return status::kTableBusy;
}

void PrintListingInterrupted() {
  // The flush comes before the error state is cleared because it can set that state itself, and it
  // puts the rows out ahead of the message on standard error.
  std::fflush(stdout);
  // Ctrl-C may have cut a write to a full pipe short (EINTR).  The listing
  // was stopped on purpose, so that is not an output failure of the run.
  std::clearerr(stdout);
  std::fwrite(msg::kTerminatedByControlC.data(), 1, msg::kTerminatedByControlC.size(), stderr);
}

std::string_view ComposeDetail(std::string_view message, std::string_view statement) {
  auto& buffer = Driver().messageBuffer;
  std::size_t used = 0;
  auto append = [&](std::string_view part) {
    // One byte stays reserved for the closing zero: in a 16-byte buffer the message "abc" and its
    // line end use 4, which leaves 11 for the statement.
    std::size_t n = std::min(part.size(), buffer.size() - 1 - used);
    std::memcpy(buffer.data() + used, part.data(), n);
    used += n;
  };
  if (!message.empty()) {
    append(message);
    append("\n");
  }
  append(statement);
  buffer[used] = '\0';
  // The view points into the shared buffer, so the next call overwrites it.
  return {buffer.data(), used};
}

namespace {

void ReportFailure(int result, std::string_view statement, const RunnerLines& lines,
                   std::span<const DetailMessage> details) {
  if (Driver().verbose != 0) PrintProgress(lines.failed);
  std::string_view message;
  for (const DetailMessage& detail : details) {
    // The loop runs on after a match: if a table listed a code twice, the last entry would win.
    if (detail.code == result) message = detail.text;
  }
  ReportError(result, ComposeDetail(message, statement));
}

}  // namespace

int FinishRun(int result, std::string_view statement, const RunnerLines& lines,
              std::span<const DetailMessage> details) {
  if (result == 0) {
    if (Driver().verbose != 0) PrintProgress(lines.succeeded);
  } else {
    ReportFailure(result, statement, lines, details);
  }
  return result;
}

int FinishCountedRun(int result, long count, std::string_view statement, const RunnerLines& lines,
                     std::span<const DetailMessage> details) {
  if (result == 0) {
    if (Driver().verbose != 0) PrintProgressCount(count, lines.succeeded);
  } else {
    ReportFailure(result, statement, lines, details);
  }
  return result;
}

}  // namespace velm
