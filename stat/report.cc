/*
 * Turns command-line arguments into a printed report of table sizes. Run passes each argument to
 * ExpandArgument, which splits it into directory and name pattern, searches for schema files and
 * calls ReportTable for each match. ReportTable measures a table under a shared lock and prints
 * its lines once all figures are known. Table totals add up in grandTotal_, which Run prints last,
 * and the first failure ends the run before that.
 */
#include "stat/report.h"

#include <string>
#include <vector>

#include "common/disk_journal.h"
#include "common/env.h"
#include "common/run_locks.h"
#include "common/run_options.h"
#include "common/shift_jis.h"
#include "stat/messages.h"
#include "stat/report_format.h"
#include "stat/table_stats.h"
#include "storage/table_file_name.h"

namespace velm {

std::string FillMessage(std::string_view format, std::string_view text) {
  const std::size_t mark = format.find("%s");
  std::string message(format.substr(0, mark));
  message.append(text);
  message.append(format.substr(mark + 2));
  return message;
}

namespace {

// Bytes taken by the character at text[i]: 2 for a double-byte Shift-JIS
// character (a first byte 0x81-0x9F or 0xE0-0xFC followed by a second byte
// 0x40-0x7E or 0x80-0xFC), else 1.  "/" is never a second byte.
std::size_t CharLength(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // A lead byte at the very end counts as one byte, so callers never step past the text.
  if (!IsShiftJisLeadByte(c) || i + 1 >= text.size()) return 1;
  const auto next = static_cast<unsigned char>(text[i + 1]);
  return IsShiftJisTrailByte(next) ? 2 : 1;
}

}  // namespace

// Walks whole characters, so a second byte equal to "\" is not taken for a separator. For example,
// "A\B/c*.scm" gives the directory "A/B/" and the name "c*.scm"; without a separator the directory
// is empty.
SearchPattern SplitSearchPattern(std::string_view pattern) {
  std::size_t nameStart = 0;
  for (std::size_t i = 0; i < pattern.size(); i += CharLength(pattern, i)) {
    if (pattern[i] == '/' || pattern[i] == '\\') nameStart = i + 1;
  }
  SearchPattern split;
  for (std::size_t i = 0; i < nameStart; i += CharLength(pattern, i)) {
    if (pattern[i] == '\\') {
      split.directory.push_back('/');
    } else {
      split.directory.append(pattern.substr(i, CharLength(pattern, i)));
    }
  }
  for (std::size_t i = nameStart; i < pattern.size(); ++i) {
    split.name.push_back(pattern[i]);
    if (CharLength(pattern, i) == 2) {
      const char second = pattern[++i];
      // Only second bytes are quoted; a single-byte "[" or "]" stays a wildcard.
      if (second == '\\' || second == '[' || second == ']') split.name.push_back('\\');
      split.name.push_back(second);
    }
  }
  return split;
}

namespace {

Status CollectTableStats(const std::string& schemaPath, TableStats* stats) {
  // The schema comes first because CollectFileStats loops over the index count in stats without
  // setting it.
  if (Status s = CollectSchemaStats(schemaPath, stats); s != status::kOk) return s;
  return CollectFileStats(schemaPath, stats);
}

}  // namespace

int FinishOutput(std::ostream& out, std::ostream& err, int status) {
  // Buffered text may fail only when it is written out, so the streams are flushed before they are
  // tested.
  out.flush();
  err.flush();
  if (out.good() && err.good()) return status;
  err << stat_msg::kOutputWriteFailed;
  err.flush();
  return status != 0 ? status : 1;
}

int Report::Run(std::span<const std::string> args) {
  // Only the first argument is tested; a later "-h" is searched for as a table name.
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
  const std::string pattern = argument + std::string(kSchemaEnding);
  const SearchPattern split = SplitSearchPattern(pattern);
  const std::vector<std::string> names = CurrentEnv().FindFiles(split.directory, split.name);
  if (names.empty()) {
    err_ << FillMessage(stat_msg::kNotFound, pattern);
    return 1;
  }
  for (const std::string& name : names) {
    // The search returns names without the directory, which is put back in front to open the
    // schema.
    const std::string_view tableName = std::string_view(name).substr(0, FindExtension(name));
    std::int64_t tableTotal = 0;
    if (ReportTable(split.directory + name, tableName, &tableTotal) != status::kOk) return 1;
    grandTotal_ += tableTotal;
  }
  return status::kOk;
}

Status Report::ReportTable(const std::string& schemaPath, std::string_view tableName,
                           std::int64_t* tableTotal) {
  // The table is read under a shared lock, so that no run changes it
  // meanwhile; its lock file is not made where there is none.
  const std::string base = schemaPath.substr(0, schemaPath.size() - kSchemaEnding.size());
  const TableFileName lockFile = JournalFileName(base);
  if (!lockFile.ok()) return status::kNoMemory;
  const std::string lockPath = lockFile.str();
  RunLocks& locks = TheRunLocks();
  // The last argument keeps a missing lock file from being created.
  if (locks.Acquire(lockPath, LockMode::kShared, Options().lockWaitMs, false) != status::kOk) {
    err_ << FillMessage(stat_msg::kTableBusy, tableName);
    return status::kTableBusy;
  }
  const int journal = locks.Descriptor(lockPath);
  // Checked while the lock is held, so a live journal is not that of a run still at work. Without
  // a descriptor there is no journal to look at.
  const bool halfChanged = journal >= 0 && JournalIsLive(journal);
  if (halfChanged) {
    // A run was killed in the middle of a change: the sizes are not the
    // table's.  TALVOR never writes, so it does not roll the table back.
    locks.ReleaseAll();
    err_ << FillMessage(stat_msg::kTableHalfChanged, tableName);
    return status::kOpenFailed;
  }
  TableStats stats;
  const Status collected = CollectTableStats(schemaPath, &stats);
  // Released before the result is tested, so the error return does not keep the lock.
  locks.ReleaseAll();
  if (collected != status::kOk) return collected;
  // The lines are gathered and written together after all measuring has succeeded, so a failed
  // table leaves no partial entry in the report.
  std::string lines;
  AppendTableLine(&lines, tableName, stats);
  for (int i = 0; i < stats.indexCount; ++i) AppendIndexLine(&lines, i, stats.indexes[i]);
  AppendTableTotal(&lines, stats.tableTotal);
  out_ << lines;
  *tableTotal = stats.tableTotal;
  return status::kOk;
}

}  // namespace velm
