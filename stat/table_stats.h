// TableStats: the figures TALVOR reports for one table, and the two steps
// that gather them from the table's files.
//
// CollectSchemaStats reads the schema file with the same checks as every
// other reader of schemas and takes the record length, the index count and
// each index's key length from it.  CollectFileStats measures the data file,
// counts the records in use in the bitmap file and measures each index file.
// Neither step writes to any file.
//
// A table's files are named after its schema file: the ".scm" extension of
// the schema path is replaced by ".dat", ".bmp" and ".ix0" to ".ix9".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "storage/schema.h"

namespace velm {

struct IndexStats {
  // The index's uniqueness flag from the schema (0 = unique); gathered, not printed.
  int duplicatesAllowed = 0;
  // Sum of the lengths of the index's key columns.
  std::int64_t keyLength = 0;
  // Length of the index file; 0 when it cannot be opened.
  std::int64_t fileSize = 0;
};

struct TableStats {
  std::int64_t recordLength = 0;  // sum of the column lengths
  std::uint32_t recordCount = 0;  // 1 bits in the bitmap
  std::int64_t dataFileSize = 0;  // length of the data file
  int indexCount = 0;             // 0..kMaxIndexes
  std::array<IndexStats, kMaxIndexes> indexes{};
  std::int64_t tableTotal = 0;  // data file plus every index file
};

// Position of the extension in a schema file name: of the ".scm" that ends
// it, else of a ".SCM" that ends it, else four characters before the end
// (0 for shorter names).
std::size_t FindExtension(std::string_view name);

// Position in `path` at which the schema file's extension starts: the
// extension of the part after the last "/" or "\".
std::size_t FindPathExtension(std::string_view path);

// Reads the schema file at `schemaPath` (the path as given, no extension
// appended; opened without write access) and fills recordLength, indexCount and each index's
// duplicatesAllowed and keyLength.  Returns 0, or 1 when the schema cannot
// be read or fails the schema checks.
// REQUIRES: stats != nullptr.
[[nodiscard]] Status CollectSchemaStats(const std::string& schemaPath, TableStats* stats);

// Fills recordCount, dataFileSize, every index fileSize and tableTotal from
// the files next to `schemaPath`; indexCount must already be set.  A data
// file that cannot be opened leaves everything at 0 and succeeds without
// looking at the other files.  Returns 1 when the bitmap file cannot be
// opened or is shorter than its header or than the bitmap it announces, 2
// when the read buffer cannot be allocated.
// REQUIRES: stats != nullptr; 0 <= stats->indexCount <= kMaxIndexes.
[[nodiscard]] Status CollectFileStats(const std::string& schemaPath, TableStats* stats);

}  // namespace velm
