// Measuring a table's files: data file size, records in use, index sizes.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/file.h"
#include "common/page_alloc.h"
#include "stat/table_stats.h"
#include "storage/descriptor_io.h"
#include "storage/table_file_name.h"

namespace velm {

namespace {

// The bitmap is counted in pieces of at most this many bytes.
constexpr std::size_t kBitmapReadBytes = 32000;
// Bitmap header: recordLength and bitmapBytes, unsigned 16-bit little-endian.
constexpr std::size_t kBitmapHeaderBytes = 4;

// The length of the file at `path`, or -1 when it cannot be opened.  The
// report only reads table files, so they are opened read-only: a
// write-protected table is measured like any other.  A read-only open also
// succeeds on a directory, which a read-write open refuses; a read of no
// bytes fails on a directory, so it counts as a file that cannot be opened.
std::int64_t FileLength(const std::string& path) {
  const File file = File::Open(path, kOpenRead);
  if (!file.is_open() || file.Read({}) < 0) return -1;
  return file.Length();
}

// Adds the 1 bits of the bitmap file at `path` to *count.
Status CountRecordsInUse(const std::string& path, std::uint32_t* count) {
  const File file = File::Open(path, kOpenRead);
  if (!file.is_open()) return status::kOpenFailed;
  std::byte header[kBitmapHeaderBytes];
  if (file.Read(header) != static_cast<std::int64_t>(kBitmapHeaderBytes)) {
    return status::kOpenFailed;
  }
  std::size_t remaining = LoadU16(&header[2]);  // bitmapBytes
  PageBlock buffer(kBitmapReadBytes);
  if (!buffer.ok()) return status::kNoMemory;
  while (remaining > 0) {
    const std::span<std::byte> piece = buffer.span().first(std::min(remaining, kBitmapReadBytes));
    if (file.Read(piece) != static_cast<std::int64_t>(piece.size())) return status::kOpenFailed;
    for (const std::byte b : piece) *count += std::popcount(std::to_integer<unsigned char>(b));
    remaining -= piece.size();
  }
  return status::kOk;
}

}  // namespace

std::size_t FindExtension(std::string_view name) {
  // Every name the directory search returns ends in the ".scm" of the search
  // pattern; a ".scm" earlier in the name belongs to the table's name.
  if (name.ends_with(".scm") || name.ends_with(".SCM")) return name.size() - 4;
  return name.size() >= 4 ? name.size() - 4 : 0;
}

std::size_t FindPathExtension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  return nameStart + FindExtension(path.substr(nameStart));
}

Status CollectFileStats(const std::string& schemaPath, TableStats* stats) {
  stats->recordCount = 0;
  stats->dataFileSize = 0;
  stats->tableTotal = 0;
  for (IndexStats& index : stats->indexes) index.fileSize = 0;

  // One name block, switched from file to file of the table.
  TableFileName name(std::string_view(schemaPath).substr(0, FindPathExtension(schemaPath)),
                     TableFile::kData);
  if (!name.ok()) return status::kNoMemory;

  // A table whose data file is gone is reported with zeros; its bitmap and
  // index files are not looked at.
  const std::int64_t dataSize = FileLength(name.str());
  if (dataSize < 0) return status::kOk;
  stats->dataFileSize = dataSize;
  stats->tableTotal += dataSize;

  name.Switch(TableFile::kBitmap);
  if (Status s = CountRecordsInUse(name.str(), &stats->recordCount); s != status::kOk) {
    return s;
  }

  for (int i = 0; i < stats->indexCount; ++i) {
    name.Switch(TableFile::kIndex, i);
    const std::int64_t size = FileLength(name.str());
    if (size < 0) continue;
    stats->indexes[i].fileSize = size;
    stats->tableTotal += size;
  }
  return status::kOk;
}

}  // namespace velm
