// VELMCSV: writes a table as CSV text and appends CSV text to a table.  See
// csv/velmcsv.h.  VELM_ENCODING is read here, once: unset, empty or CP932
// keeps every text CP932; UTF-8 reads and writes the CSV text and the
// messages in UTF-8; any other value ends the run with status 1.
#include <cstdio>
#include <cstdlib>

#include "common/run_locks.h"
#include "common/run_options.h"
#include "common/text_encoding.h"
#include "csv/csv_report.h"
#include "csv/messages.h"
#include "csv/velmcsv.h"
#include "table/table_cache.h"

int main(int argc, char** argv) {
  // The environment is read here, once, and handed down.
  velm::SetRunOptions(velm::RunOptionsFromEnvironment());
  const char* name = std::getenv("VELM_ENCODING");
  const std::optional<velm::Encoding> encoding = velm::EncodingFromName(name);
  if (!encoding) {
    // The encoding of the message is not known: it stays CP932.
    velm::CsvReporter(velm::Encoding::kCp932)
        .Report(velm::status::kNoTitle,
                velm::FormatMessage(velm::csv_msg::kBadEncoding.data(), name));
    return 1;
  }
  const int status = velm::RunVelmcsv(argc, argv, *encoding);
  // Every change was written through when the import ended; this only
  // closes the table kept open.
  velm::TableCacheCloseAll();
  velm::TheRunLocks().ReleaseAll();
  return status;
}
