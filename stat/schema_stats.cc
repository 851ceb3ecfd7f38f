// The figures TALVOR takes from a table's schema file.
#include <algorithm>

#include "stat/table_stats.h"
#include "storage/schema.h"

namespace velm {

Status CollectSchemaStats(const std::string& schemaPath, TableStats* stats) {
  // Read-only: the report never writes, so write-protected tables count too.
  SchemaPtr schema(SchemaReadFile(schemaPath, /*readOnly=*/true));
  if (schema == nullptr) return status::kOpenFailed;
  stats->recordLength = SchemaRecordLength(schema.get());
  stats->indexCount = schema->indexCount;
  for (int i = 0; i < schema->indexCount; ++i) {
    const IndexDef& def = *schema->indexes[i];
    IndexStats& index = stats->indexes[i];
    index.duplicatesAllowed = def.duplicatesAllowed;
    index.keyLength = 0;
    for (int k = 0; k < std::min<int>(def.keyCount, kMaxKeyColumns); ++k) {
      index.keyLength += schema->columns[def.keyColumns[k]]->length;
    }
  }
  return status::kOk;
}

}  // namespace velm
