#include "csv/velmcsv.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "common/statement_journal.h"
#include "csv/csv_export.h"
#include "csv/csv_import.h"
#include "csv/csv_report.h"
#include "csv/csv_sink.h"
#include "csv/messages.h"
#include "common/ascii.h"
#include "driver/driver_state.h"
#include "table/table.h"
#include "table/table_lock.h"

namespace velm {
namespace {

constexpr int kUsageError = 1;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void PrintUsage(std::FILE* stream) {
  std::fwrite(csv_msg::kUsage.data(), 1, csv_msg::kUsage.size(), stream);
  std::fflush(stream);
}

// Reads the whole of `in`; false on a read error.  A read that Ctrl-C
// interrupted goes on: the import asks for the interrupt itself.
bool ReadAll(std::FILE* in, std::string* text) {
  char piece[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(piece, 1, sizeof piece, in);
    const int error = errno;
    text->append(piece, n);
    if (n == sizeof piece) continue;
    if (std::feof(in)) return true;
    if (!std::ferror(in) || error != EINTR) return false;
    std::clearerr(in);
  }
}

// Opens a CSV file to read; a directory opens on POSIX but cannot be read,
// and is refused like any file that does not open.
File OpenInput(const char* name) {
  File file(std::fopen(name, "rb"));
  struct stat st;
  if (file && ::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) file.reset();
  return file;
}

// Ctrl-C during an import only sets a flag, which the import asks before
// each batch of rows: an interrupted import is undone like a refused one.
class InterruptScope {
 public:
  InterruptScope() { InstallInterruptHandler(); }
  ~InterruptScope() { RestoreInterruptHandler(); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

bool Interrupted() { return Driver().interruptFlag != 0; }

class Program {
 public:
  explicit Program(Encoding encoding) : reporter_(encoding) {}

  int Export(const std::string& table, const char* fileName) {
    OpenTable schema(TableOpen(table));
    if (schema == nullptr) return TableNotOpened(table);
    File file;
    std::FILE* out = stdout;
    if (fileName != nullptr) {
      file.reset(std::fopen(fileName, "wb"));
      if (!file) return FileNotOpened(fileName);
      out = file.get();
    }
    CsvSink sink(out, reporter_.encoding());
    const Status exported = ExportRows(*schema, sink);
    const bool written = sink.Finish() && (file == nullptr || std::fclose(file.release()) == 0);
    if (exported != status::kOk) {
      reporter_.Report(exported, FormatMessage(csv_msg::kExportFailed.data(), table.c_str()));
      return exported;
    }
    if (!written) {
      reporter_.Report(status::kNoTitle, csv_msg::kOutputWriteFailed);
      return kUsageError;
    }
    const Status closed = TableClose(schema.release());
    if (closed != status::kOk) {
      reporter_.Report(closed, FormatMessage(csv_msg::kExportFailed.data(), table.c_str()));
    }
    return closed;
  }

  int Import(const std::string& table, const char* fileName) {
    InterruptScope interrupts;
    std::string text;
    File file;
    std::FILE* in = stdin;
    if (fileName != nullptr) {
      file = OpenInput(fileName);
      if (!file) return FileNotOpened(fileName);
      in = file.get();
    }
    if (!ReadAll(in, &text)) {
      reporter_.Report(status::kNoTitle,
                       FormatMessage(csv_msg::kInputNotRead.data(), Shown(fileName).c_str()));
      return kUsageError;
    }
    file.reset();

    // Every change is journaled until the table is closed: a refused line
    // or a failed transfer undoes the whole import.
    StatementJournalScope journal;
    TableSchema* schema = TableOpen(table);
    if (schema == nullptr) return TableNotOpened(table);
    ImportProblem problem;
    long stored = 0;
    Status imported;
    try {
      imported = ImportRows(*schema, text, reporter_.encoding(), Interrupted, &problem, &stored);
    } catch (const std::bad_alloc&) {
      imported = status::kNoMemory;
    }
    if (imported == kImportInterrupted) {
      static_cast<void>(TableCloseUndone(schema, imported));
      reporter_.Report(status::kNoTitle, csv_msg::kInterrupted);
      return kUsageError;
    }
    if (imported != status::kOk) {
      static_cast<void>(TableCloseUndone(schema, imported));
      reporter_.Report(imported, Where(problem) + problem.detail);
      return imported;
    }
    const Status closed = TableCloseChanged(schema, status::kOk);
    if (closed != status::kOk) {
      reporter_.Report(closed, FormatMessage(csv_msg::kImportFailed.data(), table.c_str()));
    }
    return closed;
  }

 private:
  int TableNotOpened(const std::string& table) {
    // Another run held the table for longer than the wait: nothing changed.
    const Status code = LastOpenWasBusy() ? status::kTableBusy : status::Exception(1);
    reporter_.Report(code, FormatMessage(csv_msg::kTableNotOpened.data(), table.c_str()));
    return code;
  }

  int FileNotOpened(const char* fileName) {
    reporter_.Report(status::kNoTitle,
                     FormatMessage(csv_msg::kFileNotOpened.data(), Shown(fileName).c_str()));
    return kUsageError;
  }

  // A file name for a message: CP932, as every message is written.
  std::string Shown(const char* fileName) const {
    return fileName == nullptr ? std::string("-") : reporter_.FromUser(fileName);
  }

  static std::string Where(const ImportProblem& problem) {
    if (problem.line <= 0) return {};
    if (problem.field <= 0) return FormatMessage(csv_msg::kWhereLine.data(), problem.line);
    return FormatMessage(csv_msg::kWhere.data(), problem.line, problem.field);
  }

  CsvReporter reporter_;
};

}  // namespace

int RunVelmcsv(int argc, char** argv, Encoding encoding) {
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (StartsWithIgnoreCase(arg, "-h") || arg == "-?") {
      PrintUsage(stdout);
      return 0;
    }
  }
  const bool isExport = argc >= 3 && EqualsIgnoreCase(argv[1], "export");
  const bool isImport = argc >= 3 && EqualsIgnoreCase(argv[1], "import");
  if ((!isExport && !isImport) || argc > 4 || argv[2][0] == '\0') {
    PrintUsage(stderr);
    return kUsageError;
  }
  Program program(encoding);
  const std::string table = CsvReporter(encoding).FromUser(argv[2]);
  const char* fileName = argc == 4 ? argv[3] : nullptr;
  try {
    return isExport ? program.Export(table, fileName) : program.Import(table, fileName);
  } catch (const std::bad_alloc&) {
    CsvReporter(encoding).Report(status::kNoMemory, {});
    return status::kNoMemory;
  }
}

}  // namespace velm
