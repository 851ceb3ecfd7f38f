// VELMSQL: runs the SQL statements of a file (-f) or of standard input.
#include <cstdlib>

#include "common/run_options.h"
#include "driver/main_loop.h"
#include "statements/runners.h"
#include "table/table_cache.h"

int main(int argc, char** argv) {
  static constexpr velm::RunnerTable kRunners = {
      velm::RunCreateTable, velm::RunCreateIndex, velm::RunInsert,
      velm::RunUpdate,      velm::RunDelete,      velm::RunDropIndex,
      velm::RunDropTable,   velm::RunSelect,      velm::RunSelectOrdered,
  };
  // The environment is read here, once, and handed down.
  velm::SetRunOptions(velm::RunOptionsFromEnvironment());
  const int status = velm::RunVelmsql(argc, argv, kRunners, std::getenv("VELM_ENCODING"));
  // Every change was written through when its statement ended; this only
  // closes the tables kept open for the run.
  velm::TableCacheCloseAll();
  return status;
}
