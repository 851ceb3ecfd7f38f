// Status codes: one integer space for the whole system.  Every operation that
// can fail returns 0 or one of these; the message catalogue of the driver
// gives each its title.  Search and fetch operations return kNotFound at the
// normal end of the rows; comparisons return kCompareLess/Equal/Greater.
#pragma once

namespace velm {

using Status = int;

namespace status {

inline constexpr Status kOk = 0;
inline constexpr Status kNoTitle = -1;       // ReportError: message without a title
inline constexpr Status kOpenFailed = 1;     // data or bitmap file not opened
inline constexpr Status kNoMemory = 2;       // PageAlloc returned none
inline constexpr Status kDiskFull = 3;       // not enough free space / short write
inline constexpr Status kSyntax = 4;         // syntax error; closing a table not open
inline constexpr Status kNotOpen = 5;        // data file not open
inline constexpr Status kDataFull = 6;       // data file full
inline constexpr Status kTableBusy = 7;      // another run holds the table
inline constexpr Status kNotFound = 10;      // no such record / no further row
inline constexpr Status kDuplicateKey = 11;  // unique index already holds the key
inline constexpr Status kLocateLess = 20;
inline constexpr Status kLocateEqual = 21;
inline constexpr Status kLocateGreater = 22;
inline constexpr Status kCompareLess = 30;
inline constexpr Status kCompareEqual = 31;
inline constexpr Status kCompareGreater = 32;
inline constexpr Status kFailed = 99;  // generic query-engine failure
inline constexpr Status kKeyTooLong = 100;
inline constexpr Status kIndexOpenClose = 101;
inline constexpr Status kIndexRead = 102;
inline constexpr Status kIndexWrite = 103;
inline constexpr Status kException01 = 201;  // 201..212: statement-specific failures
inline constexpr Status kException12 = 212;

// Statement-specific failure n (1..12), code 200 + n.
constexpr Status Exception(int n) { return 200 + n; }

}  // namespace status
}  // namespace velm
