// The figures TALVOR takes from a table's schema file.
#include <algorithm>

#include "common/env.h"
#include "stat/table_stats.h"
#include "storage/schema.h"

namespace velm {

namespace {

// Opens files for reading only, whatever access the caller asks for; an open
// that would create or truncate is refused.  The shared schema reader asks
// for read-write access, which a write-protected table refuses, while the
// report only ever reads.
class ReadOnlyOpens final : public EnvWrapper {
 public:
  explicit ReadOnlyOpens(Env* target) : EnvWrapper(target) {}
  int Open(const std::string& path, unsigned flags) override {
    if (flags & (kOpenCreate | kOpenTruncate)) return -1;
    return EnvWrapper::Open(path, flags & ~static_cast<unsigned>(kOpenReadWrite));
  }
};

}  // namespace

Status CollectSchemaStats(const std::string& schemaPath, TableStats* stats) {
  SchemaPtr schema;
  {
    ReadOnlyOpens readOnly(&CurrentEnv());
    const ScopedEnv scoped(&readOnly);
    schema.reset(SchemaReadFile(schemaPath));
  }
  if (schema == nullptr) return status::kOpenFailed;
  stats->recordLength = 0;
  for (int c = 0; c < schema->columnCount; ++c) {
    stats->recordLength += schema->columns[c]->length;
  }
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
