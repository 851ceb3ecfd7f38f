#include "stat/report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/env.h"
#include "stat/messages.h"
#include "stat/report_format.h"
#include "stat/table_stats.h"

namespace velm {

namespace {

constexpr std::string_view kSchemaExtension = ".scm";

// The not-found message with the search pattern in place of its "%s".  The
// pattern is inserted as plain text, never interpreted as a format.
std::string NotFoundMessage(std::string_view pattern) {
  const std::string_view text = stat_msg::kNotFound;
  const std::size_t mark = text.find("%s");
  std::string message(text.substr(0, mark));
  message.append(pattern);
  message.append(text.substr(mark + 2));
  return message;
}

}  // namespace

SearchPattern SplitSearchPattern(std::string_view pattern) {
  const std::size_t slash = pattern.find_last_of("/\\");
  if (slash == std::string_view::npos) return {std::string(), std::string(pattern)};
  SearchPattern split{std::string(pattern.substr(0, slash + 1)),
                      std::string(pattern.substr(slash + 1))};
  std::replace(split.directory.begin(), split.directory.end(), '\\', '/');
  return split;
}

int Report::Run(std::span<const std::string> args) {
  if (!args.empty() && args.front() == "-h") {
    out_ << stat_msg::kUsage;
    return 0;
  }
  out_ << stat_msg::kHeader;
  static const std::string kEveryTable[] = {"*"};
  const std::span<const std::string> arguments = args.empty() ? kEveryTable : args;
  for (const std::string& argument : arguments) {
    if (ExpandArgument(argument) != status::kOk) return 1;
  }
  std::string line;
  AppendGrandTotal(&line, grandTotal_);
  out_ << line;
  return 0;
}

Status Report::ExpandArgument(const std::string& argument) {
  const std::string pattern = argument + std::string(kSchemaExtension);
  const SearchPattern split = SplitSearchPattern(pattern);
  const std::vector<std::string> names = CurrentEnv().FindFiles(split.directory, split.name);
  if (names.empty()) {
    err_ << NotFoundMessage(pattern);
    return 1;
  }
  for (const std::string& name : names) {
    const std::string_view tableName = std::string_view(name).substr(0, FindExtension(name));
    std::int64_t tableTotal = 0;
    if (ReportTable(split.directory + name, tableName, &tableTotal) != status::kOk) return 1;
    grandTotal_ += tableTotal;
  }
  return status::kOk;
}

Status Report::ReportTable(const std::string& schemaPath, std::string_view tableName,
                           std::int64_t* tableTotal) {
  TableStats stats;
  if (Status s = CollectSchemaStats(schemaPath, &stats); s != status::kOk) return s;
  if (Status s = CollectFileStats(schemaPath, &stats); s != status::kOk) return s;
  std::string lines;
  AppendTableLine(&lines, tableName, stats);
  for (int i = 0; i < stats.indexCount; ++i) AppendIndexLine(&lines, i, stats.indexes[i]);
  AppendTableTotal(&lines, stats.tableTotal);
  out_ << lines;
  *tableTotal = stats.tableTotal;
  return status::kOk;
}

}  // namespace velm
