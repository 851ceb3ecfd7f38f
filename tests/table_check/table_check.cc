/*
 * Judges the files of one closed table by reading them whole and comparing them with each other.
 * CheckTable goes from the schema to the bitmap, then the data, then the indexes, and returns at
 * the first fault, because each step relies on sizes and counts that the earlier ones have proved.
 * For each index, ExpectedEntries rebuilds the keys from the rows in use, and CompareEntries holds
 * them against the entries found in the tree. Nothing is kept between calls.
 */
#include "tests/table_check/table_check.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "index/keys.h"
#include "storage/data_file.h"
#include "storage/schema.h"
#include "tests/index/tree_checker.h"

namespace velm::testing {
namespace {

TableCheck Damaged(std::string reason) { return {TableState::kDamaged, std::move(reason)}; }

// Reads a little-endian 16-bit number, low byte first: the bytes 20, 0 give 20 and 44, 1 give 300.
// There is no bounds check, so the caller must know that at + 1 lies inside the vector.
std::uint32_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8);
}

// The entries index `n` must hold: the key of every row in use with its
// number, by row number.
std::map<std::int32_t, std::string> ExpectedEntries(const TableSchema& schema, int n,
                                                    const std::vector<std::uint8_t>& bitmap,
                                                    const std::vector<std::uint8_t>& data,
                                                    std::uint32_t recordLength,
                                                    std::uint32_t records) {
  std::map<std::int32_t, std::string> expected;
  std::array<char, kKeyBufferBytes> key{};
  for (std::uint32_t r = 0; r < records; ++r) {
    // Row 0 is the highest bit of the first byte after the header. Row 10 is in the second byte
    // (10 / 8 = 1) under the mask 0x80 >> 2 = 0x20. A clear bit means a free record, which must
    // have no entry.
    if ((bitmap[kBitmapHeaderBytes + r / 8] & (0x80u >> (r % 8))) == 0) continue;
    const auto* row =
        reinterpret_cast<const std::byte*>(data.data()) + std::size_t{r} * recordLength;
    const int length = KeyBuild(schema, n, std::span(row, recordLength), key);
    // The buffer is reused for every row, so only the bytes KeyBuild reports are copied; the
    // explicit length also keeps zero bytes inside a key.
    expected.emplace(static_cast<std::int32_t>(r),
                     std::string(key.data(), static_cast<std::size_t>(length)));
  }
  return expected;
}

// Compares the entries found in index `n` with the rows' keys.
std::string CompareEntries(int n, const std::map<std::int32_t, std::string>& expected,
                           const std::vector<std::pair<std::string, std::int32_t>>& entries) {
  const std::string index = "index " + std::to_string(n) + ": ";
  std::map<std::int32_t, int> seen;
  for (const auto& [key, record] : entries) {
    const auto row = expected.find(record);
    if (row == expected.end()) {
      return index + "an entry for record " + std::to_string(record) + ", which is not in use";
    }
    if (row->second != key) {
      return index + "the entry for row " + std::to_string(record) + " has another key";
    }
    if (++seen[record] > 1) return index + "row " + std::to_string(record) + " has two entries";
  }
  // The loop above proves that each entry belongs to a row; this one finds rows that no entry
  // names.
  for (const auto& [record, key] : expected) {
    if (seen.count(record) == 0) return index + "row " + std::to_string(record) + " has no entry";
  }
  return {};
}

}  // namespace

TableCheck CheckTable(const std::string& table) {
  namespace fs = std::filesystem;
  const std::string schemaPath = table + ".scm";
  const std::string bitmapPath = table + ".bmp";
  const std::string dataPath = table + ".dat";
  auto indexPath = [&](int n) { return table + ".ix" + std::to_string(n); };

  if (!fs::exists(schemaPath)) {
    if (fs::exists(bitmapPath) || fs::exists(dataPath)) {
      return Damaged("data files without a schema file");
    }
    return {TableState::kAbsent, "no schema file"};
  }
  SchemaPtr schema(SchemaLoad(schemaPath, SchemaCheck::kFull, /*readOnly=*/true));
  if (schema == nullptr) return Damaged("the schema file cannot be read or breaks the rules");

  // An empty file is what a creation that failed at its next file leaves.
  auto holdsBytes = [](const std::string& path) {
    // The order of the tests matters: file_size throws for a missing path, and is asked only of
    // regular files.
    return fs::exists(path) && (!fs::is_regular_file(path) || fs::file_size(path) > 0);
  };
  const bool hasBitmap = holdsBytes(bitmapPath);
  const bool hasData = holdsBytes(dataPath);
  int indexFiles = 0;
  for (int n = 0; n < schema->indexCount; ++n) indexFiles += fs::exists(indexPath(n)) ? 1 : 0;
  if (!hasBitmap && !hasData && indexFiles == 0) return {TableState::kAbsent, "no data files"};
  if (!hasBitmap) return Damaged("no bitmap file");
  if (!hasData) return Damaged("no data file");
  if (indexFiles != schema->indexCount) return Damaged("an index file is missing");

  const std::vector<std::uint8_t> bitmap = ReadFileBytes(bitmapPath);
  // Both header fields are read without a bounds check, so this must come first.
  if (bitmap.size() < kBitmapHeaderBytes) return Damaged("the bitmap header is cut short");
  const std::uint32_t recordLength = U16At(bitmap, 0);
  const std::uint32_t bitmapBytes = U16At(bitmap, 2);
  // Rows are cut from the data file with this length while keys are built by the schema, so the
  // two must agree before any row is read.
  if (recordLength != SchemaRecordLength(schema.get())) {
    return Damaged("bitmap record length " + std::to_string(recordLength) + ", schema " +
                   std::to_string(SchemaRecordLength(schema.get())));
  }
  if (bitmapBytes == 0) return Damaged("the bitmap header counts no byte");
  if (bitmap.size() < kBitmapHeaderBytes + bitmapBytes) {
    return Damaged("bitmap file of " + std::to_string(bitmap.size()) + " bytes, header counts " +
                   std::to_string(bitmapBytes));
  }
  // One bitmap byte stands for eight records: a count of 1 with 20-byte records needs 160 data
  // bytes.
  const std::uint32_t records = bitmapBytes * kRecordsPerGrowth;
  const std::vector<std::uint8_t> data = ReadFileBytes(dataPath);
  // The product is formed in size_t because the largest header values would overflow 32 bits.
  if (data.size() < std::size_t{records} * recordLength) {
    return Damaged("data file of " + std::to_string(data.size()) + " bytes holds fewer than " +
                   std::to_string(records) + " records");
  }

  for (int n = 0; n < schema->indexCount; ++n) {
    const bool unique = schema->indexes[n]->duplicatesAllowed == 0;
    const TreeReport tree = CheckIndexFile(indexPath(n), unique);
    if (!tree.error.empty()) return Damaged("index " + std::to_string(n) + ": " + tree.error);
    const std::string mismatch = CompareEntries(
        n, ExpectedEntries(*schema, n, bitmap, data, recordLength, records), tree.entries);
    if (!mismatch.empty()) return Damaged(mismatch);
  }
  // The default state is kSound, with an empty reason.
  return {};
}

}  // namespace velm::testing
