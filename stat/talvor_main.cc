// TALVOR: prints the statistics report of the tables named on the command
// line.  See stat/report.h.
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_options.h"
#include "common/text_encoding.h"
#include "stat/messages.h"
#include "stat/report.h"

namespace {

int RunReport(std::ostream& out, std::ostream& err, int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return velm::Report(out, err).Run(args);
  } catch (const std::bad_alloc&) {
    // Memory ran out while building a path or a line: the report stops
    // like at any other table that cannot be read.
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // The environment is read here, once.
  velm::SetRunOptions(velm::RunOptionsFromEnvironment());
  const char* encodingName = std::getenv("VELM_ENCODING");
  const std::optional<velm::Encoding> encoding = velm::EncodingFromName(encodingName);
  if (!encoding) {
    std::cerr << velm::FillMessage(velm::stat_msg::kBadEncoding, encodingName);
    return velm::FinishOutput(std::cout, std::cerr, 1);
  }
  if (*encoding == velm::Encoding::kCp932) {
    return velm::FinishOutput(std::cout, std::cerr, RunReport(std::cout, std::cerr, argc, argv));
  }
  // UTF-8: the report is composed in CP932, as always, and converted on its
  // way out.
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunReport(out, err, argc, argv);
  std::cout << velm::Cp932ToUtf8(out.view());
  std::cerr << velm::Cp932ToUtf8(err.view());
  return velm::FinishOutput(std::cout, std::cerr, status);
}
