/*
 * Copies a schema file into memory blocks and back in one fixed order: a header with the two
 * counts, the column records, the index records. ReadSchemaImage sizes the column block from the
 * header, and WriteSchemaImage puts out the same sequence, so an image can be read, changed in
 * memory and written again. A transfer of fewer bytes than asked for counts as a failure.
 */
#include "statements/schema_image.h"

#include <span>

#include "common/file.h"
#include "storage/descriptor_io.h"

namespace velm {
namespace {

bool ReadExactly(const File& file, std::span<std::byte> bytes) {
  return file.Read(bytes) == static_cast<std::int64_t>(bytes.size());
}

bool WriteExactly(const File& file, std::span<const std::byte> bytes) {
  return file.Write(bytes) == static_cast<std::int64_t>(bytes.size());
}

// The block has room for kMaxIndexes records, but the file holds only those in use: with
// indexCount 2 the span covers the first two.
std::span<std::byte> IndexRecords(const SchemaImage& image) {
  return image.indexes.span().first(sizeof(IndexDef) * static_cast<std::size_t>(image.indexCount));
}

}  // namespace

Status ReadSchemaImage(const std::string& path, Status notOpened, Status notRead,
                       SchemaImage* image) {
  File file = File::Open(path, kOpenRead);
  if (!file.is_open()) return notOpened;
  std::byte header[kSchemaHeaderBytes];
  if (!ReadExactly(file, header)) return notRead;
  // The count is taken as signed: a stored FFFF becomes -1 and fails the columnCount check below.
  image->columnCount = static_cast<std::int16_t>(LoadU16(&header[0]));
  image->indexCount = static_cast<std::int16_t>(LoadU16(&header[2]));
  // Counts that cannot describe a schema make a schema that cannot be read;
  // more than ten index records would not fit the block.
  if (image->columnCount <= 0 || image->indexCount > kMaxIndexes) return notRead;
  image->columns = PageBlock(sizeof(ColumnDef) * static_cast<std::size_t>(image->columnCount));
  if (!image->columns.ok()) return status::kNoMemory;
  if (!ReadExactly(file, image->columns.span())) return notRead;
  image->indexes = PageBlock(sizeof(IndexDef) * kMaxIndexes);
  if (!image->indexes.ok()) return status::kNoMemory;
  if (image->indexCount > 0 && !ReadExactly(file, IndexRecords(*image))) return notRead;
  return status::kOk;
}

Status WriteSchemaImage(const std::string& path, const SchemaImage& image, Status notOpened,
                        Status notWritten) {
  // Opening cuts the file to nothing, so the image must be complete before the call.
  File file = File::Open(path, kOpenReadWrite | kOpenCreate | kOpenTruncate);
  if (!file.is_open()) return notOpened;
  std::byte header[kSchemaHeaderBytes];
  StoreU16(&header[0], static_cast<std::uint16_t>(image.columnCount));
  StoreU16(&header[2], static_cast<std::uint16_t>(image.indexCount));
  // The column block is written whole, so its size must match columnCount; otherwise a reader
  // would look for the index records in the wrong place.
  if (!WriteExactly(file, header) || !WriteExactly(file, image.columns.span()) ||
      !WriteExactly(file, IndexRecords(image))) {
    return notWritten;
  }
  // A failed close may have lost buffered bytes: the file is not written.
  if (file.Close() != 0) return notWritten;
  return status::kOk;
}

}  // namespace velm
