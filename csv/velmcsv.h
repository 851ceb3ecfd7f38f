// VELMCSV: moves a table's rows to and from CSV text.
//
//   VELMCSV export TABLE [FILE]   writes TABLE as CSV to FILE (created or
//                                 replaced) or to standard output
//   VELMCSV import TABLE [FILE]   appends the rows of the CSV in FILE or on
//                                 standard input to TABLE
//   VELMCSV -h[elp] | -?          prints the usage text
//
// See csv_export.h and csv_import.h for the text; a CSV record ends with
// CR LF on export.  An import is one journaled change: when any record is
// refused, or the table cannot be written, every file of the table is put
// back as it was.
#pragma once

#include "common/text_encoding.h"

namespace velm {

// Exit status:
//   0    done, or the usage text asked for;
//   1    bad arguments (after the usage text on standard error), a CSV
//        file that cannot be opened or read, output that cannot be written,
//        an import interrupted by Ctrl-C (SIGINT; undone);
//   201  the table cannot be opened;
//   otherwise the status of the failed export or import (csv_import.h:
//   4 a refused line, 11 a duplicate key, 202 to 204, ...).
// Errors are reported on standard error (csv_report.h), as CP932 or, with
// `encoding` UTF-8, as UTF-8; the TABLE argument is then taken as UTF-8
// and names the table's files in CP932.
// REQUIRES: argv[0..argc-1] stay valid during the call.
[[nodiscard]] int RunVelmcsv(int argc, char** argv, Encoding encoding);

}  // namespace velm
