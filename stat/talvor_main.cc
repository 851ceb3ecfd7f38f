// TALVOR: prints the statistics report of the tables named on the command
// line.  See stat/report.h.
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "stat/report.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  int exitStatus = 1;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    exitStatus = velm::Report(std::cout, std::cerr).Run(args);
  } catch (const std::bad_alloc&) {
    // Memory ran out while building a path or a line: the report stops
    // like at any other table that cannot be read.
    exitStatus = 1;
  }
  return velm::FinishOutput(std::cout, std::cerr, exitStatus);
}
