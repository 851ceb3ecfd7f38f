// The schema file as the statements that rewrite it see it: CREATE TABLE
// writes it, CREATE INDEX and DROP INDEX read it as stored, change the index
// records and write it back.  These turn the schema reader's and writer's
// failures into the statements' status codes.
#pragma once

#include <string>

#include "common/status.h"
#include "storage/schema.h"

namespace velm {

// Reads the schema file at `path` read-only and unchecked (SchemaCheck::
// kAsStored) into *schema: Exception(1) when it cannot be opened,
// Exception(2) when it cannot be read, 2 when memory runs out.
[[nodiscard]] inline Status ReadStoredSchema(const std::string& path, SchemaPtr* schema) {
  SchemaFileError error = SchemaFileError::kNone;
  schema->reset(SchemaLoad(path, SchemaCheck::kAsStored, /*readOnly=*/true, &error));
  switch (error) {
    case SchemaFileError::kNone:
      return status::kOk;
    case SchemaFileError::kNoMemory:
      return status::kNoMemory;
    case SchemaFileError::kNotOpened:
      return status::Exception(1);
    default:
      return status::Exception(2);
  }
}

// Writes `schema` to `path`: `notOpened` when the file cannot be opened,
// `notWritten` when the write falls short or the close fails, 2 when memory
// runs out (before the file is touched).
[[nodiscard]] inline Status WriteStoredSchema(const std::string& path, const TableSchema& schema,
                                              Status notOpened, Status notWritten) {
  switch (SchemaWriteFile(path, schema)) {
    case SchemaFileError::kNone:
      return status::kOk;
    case SchemaFileError::kNoMemory:
      return status::kNoMemory;
    case SchemaFileError::kNotOpened:
      return notOpened;
    default:
      return notWritten;
  }
}

}  // namespace velm
