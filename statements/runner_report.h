// What every statement runner does after its executor returned: the
// progress line (with -v) and, on failure, the error report.
//
// A progress line is "%06ld: " with the statement counter, followed by the
// runner's line text; the counter is advanced just before it is printed.
// The detail text of a failure is the runner's message for the code, a line
// end and the statement ("%s\n%s"), or the statement alone when the runner
// has no message for that code.  It is composed in the driver's
// messageBuffer and written through ReportError.
#pragma once

#include <new>
#include <span>
#include <string_view>

#include "common/status.h"

namespace velm {

// Advances the statement counter and prints "<counter>: <line>" on
// standard output.
void PrintProgress(std::string_view line);

// Advances the statement counter and prints "<counter>: <count> <line>"
// on standard output (the progress lines that report a number of rows).
void PrintProgressCount(long count, std::string_view line);

// Composes "message\nstatement", or the statement alone when message is
// empty, in the driver's messageBuffer and returns it.  Text that does not
// fit the buffer is cut off.
std::string_view ComposeDetail(std::string_view message, std::string_view statement);

// Reports that another run held a table of the statement past the wait
// (the catalogue title of kTableBusy and the statement) and returns
// kTableBusy.
int ReportTableBusy(std::string_view statement);

// Ends a result listing that Ctrl-C stopped: flushes the rows printed so
// far and writes "Terminated by Control C" on standard error.
void PrintListingInterrupted();

struct RunnerLines {
  std::string_view succeeded;  // progress line on success
  std::string_view failed;     // progress line on failure
};

// The detail message a runner gives for one of its failure codes.
struct DetailMessage {
  int code;
  std::string_view text;
};

// The common ending of a runner: prints the progress line when verbose and,
// if result is not 0, reports it with the message that `details` gives for
// it (a code not in the table: the statement only).  Returns result.
int FinishRun(int result, std::string_view statement, const RunnerLines& lines,
              std::span<const DetailMessage> details = {});

// Calls `exec` (an executor) and returns its result; a std::bad_alloc that
// a standard container throws inside it is an allocation failure like any
// other and gives 2.  The executors own every block and file through RAII
// owners, so leaving one by the exception releases them.
template <typename Exec>
int CatchNoMemory(Exec&& exec) noexcept {
  try {
    return exec();
  } catch (const std::bad_alloc&) {
    return status::kNoMemory;
  }
}

// FinishRun for the runners that count rows: the success line is printed
// with the count before it ("<count> <line>").  The count of a failed
// statement is not shown.
int FinishCountedRun(int result, long count, std::string_view statement, const RunnerLines& lines,
                     std::span<const DetailMessage> details = {});

}  // namespace velm
