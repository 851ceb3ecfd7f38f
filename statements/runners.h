// The statement runners, one per statement kind, called by the VELMSQL
// statement loop.  Each takes the statement text as the statement reader
// returned it (comments removed, escapes resolved, no closing ";"); its
// data() is zero-terminated and stays valid during the call.  A runner
// prints its progress line (with -v) and reports its own failures, and
// returns 0 for success or the nonzero status that ends the run.
#pragma once

#include <string_view>

namespace velm {

[[nodiscard]] int RunCreateTable(std::string_view statement);
[[nodiscard]] int RunCreateIndex(std::string_view statement);
[[nodiscard]] int RunInsert(std::string_view statement);
[[nodiscard]] int RunUpdate(std::string_view statement);
[[nodiscard]] int RunDelete(std::string_view statement);
[[nodiscard]] int RunDropIndex(std::string_view statement);
[[nodiscard]] int RunDropTable(std::string_view statement);
[[nodiscard]] int RunSelect(std::string_view statement);
[[nodiscard]] int RunSelectOrdered(std::string_view statement);

}  // namespace velm
