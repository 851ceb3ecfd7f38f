// VELMSQL: runs the SQL statements of a file (-f) or of standard input.
#include "driver/main_loop.h"
#include "statements/runners.h"

int main(int argc, char** argv) {
  static constexpr velm::RunnerTable kRunners = {
      velm::RunCreateTable, velm::RunCreateIndex, velm::RunInsert,
      velm::RunUpdate,      velm::RunDelete,      velm::RunDropIndex,
      velm::RunDropTable,   velm::RunSelect,      velm::RunSelectOrdered,
  };
  return velm::RunVelmsql(argc, argv, kRunners);
}
