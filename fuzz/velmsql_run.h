// RunScript: one run of the VELMSQL statement loop, in process, with the
// real runners, on a script held in memory.  The driver's settings are
// reset before and after and the tables it kept open are closed, so nothing
// passes from one run to the next.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_locks.h"
#include "driver/driver_state.h"
#include "driver/main_loop.h"
#include "statements/runners.h"
#include "table/table_cache.h"

namespace velm::fuzz {

inline constexpr RunnerTable kRunners = {
    RunCreateTable, RunCreateIndex, RunInsert, RunUpdate,        RunDelete,
    RunDropIndex,   RunDropTable,   RunSelect, RunSelectOrdered,
};

// Runs `script` with the command-line options `args` (no program name) and
// returns the run's exit status.
// REQUIRES: args holds no "-f" (the run reads the script, not a file).
inline int RunScript(std::string_view script, const std::vector<std::string>& args) {
  if (script.empty()) return 0;
  ResetDriver();
  std::string text(script);
  std::FILE* input = ::fmemopen(text.data(), text.size(), "r");
  if (input == nullptr) return 0;
  Driver().inputStream = input;
  std::vector<char*> argv{const_cast<char*>("VELMSQL")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int status = RunVelmsql(static_cast<int>(argv.size() - 1), argv.data(), kRunners);
  // The tables the run kept open are closed, and their locks given up, as
  // the program's end does.
  TableCacheCloseAll();
  TheRunLocks().ReleaseAll();
  std::fclose(input);
  ResetDriver();
  return status;
}

}  // namespace velm::fuzz
