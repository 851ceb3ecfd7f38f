// SchemaImage: a table's schema file as CREATE INDEX and DROP INDEX read and
// rewrite it themselves, record for record, without the checks of the
// schema reader: the header counts, the column records and a block with
// room for every index record (a new index is added at position
// indexCount).
//
// The failure codes are the caller's, since each statement reports these
// failures under its own numbers.
#pragma once

#include <cstdint>
#include <string>

#include "common/page_alloc.h"
#include "common/status.h"
#include "storage/schema.h"

namespace velm {

struct SchemaImage {
  std::int16_t columnCount = 0;
  std::int16_t indexCount = 0;
  PageBlock columns;  // columnCount ColumnDef records
  PageBlock indexes;  // room for kMaxIndexes IndexDef records, zero beyond indexCount

  const ColumnDef& Column(int i) const {
    return reinterpret_cast<const ColumnDef*>(columns.data())[i];
  }
  IndexDef& Index(int i) const { return reinterpret_cast<IndexDef*>(indexes.data())[i]; }
};

// Reads the schema file at `path`: `notOpened` when it cannot be opened,
// `notRead` when it is short or its counts cannot describe a schema (no
// column, more than ten indexes), 2 when memory runs out.
[[nodiscard]] Status ReadSchemaImage(const std::string& path, Status notOpened, Status notRead,
                                     SchemaImage* image);

// Writes the image to `path`, creating or cutting the file: `notOpened` when
// it cannot be opened, `notWritten` when a write falls short or the close
// fails.
[[nodiscard]] Status WriteSchemaImage(const std::string& path, const SchemaImage& image,
                                      Status notOpened, Status notWritten);

}  // namespace velm
