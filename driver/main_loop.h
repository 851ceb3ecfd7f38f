// The statement loop of VELMSQL: parses the options, opens the statement
// source, installs the Ctrl-C handler, then reads, classifies and runs one
// statement after another until the input ends, a statement fails or Ctrl-C
// is pressed, and returns the exit status.
//
// The runners come in as a table indexed by StatementKind (0..8), so the
// driver does not depend on the statement layer that implements them.  A
// runner takes the statement text (zero-terminated, valid during the call),
// reports its own failures, and returns 0 or a nonzero status.
#pragma once

#include <array>
#include <string_view>

namespace velm {

using Runner = int (*)(std::string_view statement);
using RunnerTable = std::array<Runner, 9>;

// Exit status:
//   0  input exhausted, help printed, or Ctrl-C between statements;
//   1  bad option, -f without a name, input file not opened, a statement
//      not recognised (after its message), a statement too long, or
//      output that could not be written to standard output or standard
//      error (reported once);
//   otherwise the first nonzero status of a runner.
// Both streams are flushed after every statement.
//
// `encodingName` is the value of VELM_ENCODING (nullptr when unset): CP932
// (the default) reads and writes CP932 text as it is; UTF-8 reads the
// statements as UTF-8 and writes standard output and standard error in
// UTF-8; any other value is reported and gives status 1.
// REQUIRES: argv[0..argc-1] stay valid during the call; every runner set.
[[nodiscard]] int RunVelmsql(int argc, char** argv, const RunnerTable& runners,
                             const char* encodingName = nullptr);

}  // namespace velm
