// VELMSQL: runs the SQL statements of a file (-f) or of standard input.
#include <cstdlib>

#include "common/run_locks.h"
#include "common/run_options.h"
#include "driver/driver_state.h"
#include "driver/main_loop.h"
#include "statements/runners.h"
#include "table/table_cache.h"

namespace {

// Runs a statement, then tells the table locks that it is over.  When the
// next statement is not there yet (a terminal, a pipe), every table is let
// go now, before the statement's output is seen, so that whoever reads it
// may use the tables at once; otherwise locks held for long are given up
// when another run waits for one of them.
template <velm::Runner kRun>
int RunStatement(std::string_view statement) {
  const int result = kRun(statement);
  if (!velm::ReleaseLocksIfInputIdle()) velm::TheRunLocks().EndStatement();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr velm::RunnerTable kRunners = {
      RunStatement<velm::RunCreateTable>,   RunStatement<velm::RunCreateIndex>,
      RunStatement<velm::RunInsert>,        RunStatement<velm::RunUpdate>,
      RunStatement<velm::RunDelete>,        RunStatement<velm::RunDropIndex>,
      RunStatement<velm::RunDropTable>,     RunStatement<velm::RunSelect>,
      RunStatement<velm::RunSelectOrdered>,
  };
  // The environment is read here, once, and handed down.
  velm::SetRunOptions(velm::RunOptionsFromEnvironment());
  const int status = velm::RunVelmsql(argc, argv, kRunners, std::getenv("VELM_ENCODING"));
  // Every change was written through when its statement ended; this only
  // closes the tables kept open for the run.
  velm::TableCacheCloseAll();
  velm::TheRunLocks().ReleaseAll();
  return status;
}
