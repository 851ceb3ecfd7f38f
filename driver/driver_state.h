// DriverState: the process-wide state of VELMSQL, one instance reached
// through Driver().  The options set it up before the first statement; the
// statement runners read the settings (verbose, displayMode, delimiter),
// advance statementCounter before each progress line, compose error details
// in messageBuffer, and test for Ctrl-C with TakeInterrupt().
//
// The Ctrl-C handler does nothing but store 1 into interruptFlag; it stays
// installed from InstallInterruptHandler() until RestoreInterruptHandler().
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "driver/statement_reader.h"

namespace velm {

// Display modes of SELECT results (bits: 1 table and column names, 2 column
// names only, 4 column types).
inline constexpr int kDisplayNone = -1;  // -nd: rows not shown

// messageBuffer holds a title, a line end and a whole statement.
inline constexpr std::size_t kMessageBufferSize = 8192;

struct DriverState {
  const char* inputFileName = nullptr;           // -f argument, or nullptr
  std::FILE* inputStream = stdin;                // where statements are read from
  int verbose = 0;                               // 1 after -v: progress lines
  int displayMode = 0;                           // -1, 0, 1, 2, 4, 5 or 6
  std::string_view delimiter = " ";              // between result columns (points into argv)
  std::int32_t statementCounter = 0;             // shown at the head of progress lines
  volatile std::sig_atomic_t interruptFlag = 0;  // set by the Ctrl-C handler
  std::string_view currentStatement;             // the reader's latest statement
  std::array<char, kMessageBufferSize> messageBuffer{};
  bool outputFailureReported = false;  // a failed write has been reported
  StatementReader reader;              // its read-ahead buffer lasts for the whole run
};

DriverState& Driver();

// Puts every setting back to its initial value and forgets the reader's
// read-ahead bytes (a run starts from here; tests use it between cases).
void ResetDriver();

// Installs the Ctrl-C handler, keeping the one in force before.
void InstallInterruptHandler();
// Puts back the handler that was in force before InstallInterruptHandler.
void RestoreInterruptHandler();
// Returns interruptFlag (0 or 1) and clears it.
[[nodiscard]] int TakeInterrupt();

// The statement's work is done: when the next statement is not there yet
// (a terminal, a pipe), every table lock is given up now, before anything
// the statement prints can be seen, so that whoever reads it may use the
// tables at once.  Returns true when the locks were given up.
bool ReleaseLocksIfInputIdle();

}  // namespace velm
