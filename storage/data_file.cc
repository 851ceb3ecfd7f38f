#include "storage/data_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "common/env.h"
#include "common/file.h"
#include "common/page_alloc.h"
#include "common/statement_journal.h"
#include "storage/bitmap_file.h"
#include "storage/descriptor_io.h"
#include "storage/table_file_name.h"

namespace velm {
namespace {

bool IsOpen(const DataFilePair& pair) {
  return pair.bitmapDescriptor != -1 && pair.dataDescriptor != -1;
}

// File offset of a record; 64-bit so that number x length never wraps.
std::int64_t RecordOffset(std::uint32_t recordNumber, std::uint32_t recordLength) {
  return std::int64_t{recordNumber} * recordLength;
}

std::byte BitMask(std::uint32_t recordNumber) {
  return static_cast<std::byte>(0x80u >> (recordNumber % 8));
}

std::uint32_t Clamp32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Finds the bitmap and the bitmap byte of a record.  *inRange is false when
// the record lies beyond the end of the bitmap.
Status LocateRecord(const DataFilePair& pair, std::int32_t recordNumber, BitmapFile** file,
                    std::byte** byte, bool* inRange) {
  *inRange = false;
  if (Status s = BitmapFor(pair.bitmapDescriptor, file); s != status::kOk) return s;
  if (recordNumber < 0) return status::kOk;
  std::uint32_t index = static_cast<std::uint32_t>(recordNumber) / 8;
  if (index >= (*file)->bitmapBytes()) return status::kOk;
  *byte = &(*file)->bits()[index];
  *inRange = true;
  return status::kOk;
}

// Adds eight records to both files, the first of them `record` and in use,
// the other seven zero and free.  A failed space check or a full bitmap
// changes nothing.  The new records are written before the bitmap grows, so
// that a short write leaves the bitmap describing the old, intact records.
Status DataGrow(const DataFilePair& pair, std::span<const std::byte> record, BitmapFile& bitmap,
                std::span<const FileGrowth> othersGrowing) {
  const std::uint32_t recordLength = bitmap.recordLength();
  // The whole new group, the record followed by seven zero records, goes to
  // the file in one transfer.
  PageBlock group(std::size_t{kRecordsPerGrowth} * recordLength);
  if (!group.ok()) return status::kNoMemory;
  std::array<FileGrowth, 2 + kMaxOtherGrowths> files{};
  files[0] = {pair.bitmapDescriptor, 1};
  files[1] = {pair.dataDescriptor, kRecordsPerGrowth * recordLength};
  const std::size_t others = std::min(othersGrowing.size(), kMaxOtherGrowths);
  std::copy_n(othersGrowing.begin(), others, files.begin() + 2);
  if (DiskSpaceCheckFiles(std::span(files).first(2 + others)) != status::kOk) {
    return status::kDiskFull;
  }
  const std::uint32_t bytes = bitmap.bitmapBytes();
  if (bytes >= kMaxBitmapBytes) return status::kDataFull;
  // File positions are 32-bit signed: the new group must end within 2 GiB.
  if (RecordOffset((bytes + 1) * kRecordsPerGrowth, recordLength) > kMaxDataFileBytes) {
    return status::kDataFull;
  }

  // The data file holds exactly 8 x bitmapBytes records; the new group
  // starts there.
  std::int64_t offset = RecordOffset(bytes * kRecordsPerGrowth, recordLength);
  std::copy_n(record.begin(), recordLength, group.data());
  if (!WriteAt(pair.dataDescriptor, offset, group.span())) return status::kDiskFull;
  return BitmapGrow(bitmap);
}

// The index of the first byte of `bits` that is not 0xFF (has a free
// record), or bits.size().  Full bytes are skipped eight at a time.
std::size_t FirstByteWithFreeRecord(std::span<const std::byte> bits) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= bits.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bits.data() + i, sizeof word);
    if (word != ~std::uint64_t{0}) break;
  }
  while (i < bits.size() && bits[i] == std::byte{0xFF}) ++i;
  return i;
}

// Checks, before the pair is used, that the data file holds every record
// the bitmap counts (8 x bitmapBytes records of recordLength bytes): reading
// a record past its end would give no bytes, and the record would keep the
// bytes of whatever was read before.
Status CheckPair(int bitmapDescriptor, int dataDescriptor) {
  std::byte header[kBitmapHeaderBytes];
  if (ReadAt(bitmapDescriptor, 0, header) != static_cast<std::int64_t>(sizeof header)) {
    return status::kOpenFailed;
  }
  const std::uint32_t recordLength = LoadU16(&header[0]);
  const std::uint32_t bytes = LoadU16(&header[2]);
  const std::int64_t bitmapLength = CurrentEnv().Length(bitmapDescriptor);
  const std::int64_t dataLength = CurrentEnv().Length(dataDescriptor);
  const std::int64_t extent = RecordOffset(bytes * kRecordsPerGrowth, recordLength);
  // A header naming no record or no bitmap byte, a bitmap file without all
  // the bytes its header counts, or records reaching past the 2 GiB a data
  // file may have, is a damaged pair.
  if (recordLength == 0 || bytes == 0 || bitmapLength < kBitmapHeaderBytes + bytes ||
      extent > kMaxDataFileBytes || dataLength < extent) {
    return status::kOpenFailed;
  }
  return status::kOk;
}

}  // namespace

Status DataCreate(std::string_view tableName, std::uint32_t recordLength, DataFilePair* pair) {
  *pair = DataFilePair{};
  TableFileName dataName = DataFileName(tableName);
  TableFileName bitmapName = BitmapFileName(tableName);
  if (!dataName.ok() || !bitmapName.ok()) return status::kNoMemory;
  // The bitmap header holds the record length in 16 bits.
  if (recordLength == 0 || recordLength > kMaxRecordLength) return status::kSyntax;
  // The eight zero records of a new data file, written in one transfer.
  PageBlock zeros(std::size_t{kRecordsPerGrowth} * recordLength);
  if (!zeros.ok()) return status::kNoMemory;

  constexpr unsigned kCreate = kOpenReadWrite | kOpenCreate | kOpenTruncate;
  Status result = status::kOk;
  {
    File bitmap = File::Open(bitmapName.str(), kCreate);
    File data = File::Open(dataName.str(), kCreate);
    if (!bitmap.is_open() || !data.is_open()) return status::kOpenFailed;

    result = DiskSpaceCheck(bitmap.fd(), data.fd(), 5, kRecordsPerGrowth * recordLength);
    if (result == status::kOk) {
      std::byte initial[5] = {};
      StoreU16(&initial[0], static_cast<std::uint16_t>(recordLength));
      StoreU16(&initial[2], 1);
      if (bitmap.Write(initial) != static_cast<std::int64_t>(sizeof initial) ||
          data.Write(zeros.span()) != static_cast<std::int64_t>(zeros.size())) {
        result = status::kDiskFull;
      }
    }
    if (bitmap.Close() != 0 || data.Close() != 0) {
      if (result == status::kOk) result = status::kDiskFull;
    }
  }
  if (result != status::kOk) {
    (void)CurrentEnv().Remove(dataName.str());
    (void)CurrentEnv().Remove(bitmapName.str());
    return result;
  }
  return DataOpen(tableName, pair);
}

Status DataOpen(std::string_view tableName, DataFilePair* pair) {
  *pair = DataFilePair{};
  TableFileName dataName = DataFileName(tableName);
  TableFileName bitmapName = BitmapFileName(tableName);
  if (!dataName.ok() || !bitmapName.ok()) return status::kNoMemory;

  File bitmap = File::Open(bitmapName.str(), kOpenReadWrite);
  if (bitmap.is_open()) {
    // A file closed without DataClose may have left a bitmap or mirror
    // chunks under this descriptor number: they are not this file's.
    // Loading drops the bitmap; the chunks go unwritten.
    TheFileMirror().Unregister(bitmap.fd());
    if (const Status s = TheBitmapFiles().Load(bitmap.fd()); s != status::kOk) {
      return s == status::kNoMemory ? s : status::kOpenFailed;
    }
  }
  File data = File::Open(dataName.str(), kOpenReadWrite);
  if (!bitmap.is_open() || !data.is_open()) {
    if (bitmap.is_open()) TheBitmapFiles().Release(bitmap.fd());
    return status::kOpenFailed;
  }
  if (CheckPair(bitmap.fd(), data.fd()) != status::kOk) {
    TheBitmapFiles().Release(bitmap.fd());
    return status::kOpenFailed;
  }
  pair->bitmapDescriptor = bitmap.Release();
  pair->dataDescriptor = data.Release();
  TheFileMirror().Register(pair->dataDescriptor);
  return status::kOk;
}

int DataClose(DataFilePair* pair) {
  int result = 0;
  if (pair->dataDescriptor != -1 && !FlushHeldWrites(pair->dataDescriptor)) result = -1;
  if (BitmapFile* bitmap = TheBitmapFiles().Find(pair->bitmapDescriptor)) {
    if (BitmapFlush(*bitmap) != status::kOk) result = -1;
    TheBitmapFiles().Release(pair->bitmapDescriptor);
  }
  TheFileMirror().Unregister(pair->dataDescriptor);
  if (pair->bitmapDescriptor != -1 && CurrentEnv().Close(pair->bitmapDescriptor) != 0) result = -1;
  if (pair->dataDescriptor != -1 && CurrentEnv().Close(pair->dataDescriptor) != 0) result = -1;
  *pair = DataFilePair{};
  return result;
}

int DataFlush(const DataFilePair& pair) {
  if (pair.dataDescriptor != -1 && !FlushHeldWrites(pair.dataDescriptor)) return -1;
  if (BitmapFile* bitmap = TheBitmapFiles().Find(pair.bitmapDescriptor)) {
    if (BitmapFlush(*bitmap) != status::kOk) return -1;
  }
  return 0;
}

void DataRelease(DataFilePair* pair) {
  TheFileMirror().Unregister(pair->dataDescriptor);
  if (pair->bitmapDescriptor != -1) {
    TheBitmapFiles().Release(pair->bitmapDescriptor);
    static_cast<void>(CurrentEnv().Close(pair->bitmapDescriptor));
  }
  if (pair->dataDescriptor != -1) static_cast<void>(CurrentEnv().Close(pair->dataDescriptor));
  *pair = DataFilePair{};
}

namespace {

// Checks that `recordNumber` is a record in use of the open pair and gives
// the record length: 5 for a closed pair, 10 for a record beyond the end or
// free.
Status RecordInUse(const DataFilePair& pair, std::int32_t recordNumber, std::uint32_t* length) {
  if (!IsOpen(pair)) return status::kNotOpen;
  BitmapFile* bitmap;
  std::byte* byte;
  bool inRange;
  if (Status s = LocateRecord(pair, recordNumber, &bitmap, &byte, &inRange); s != status::kOk) {
    return s;
  }
  if (!inRange || (*byte & BitMask(recordNumber)) == std::byte{0}) return status::kNotFound;
  *length = bitmap->recordLength();
  return status::kOk;
}

// Reads a whole record; a record cut short by the end of the data file (the
// file was shortened while open) is a failure of the data file, never a
// record of stale bytes.
Status ReadRecordAt(const DataFilePair& pair, std::uint32_t recordNumber, std::uint32_t length,
                    std::span<std::byte> buffer) {
  if (MirroredReadAt(pair.dataDescriptor, RecordOffset(recordNumber, length),
                     buffer.first(length)) != static_cast<std::int64_t>(length)) {
    return status::kOpenFailed;
  }
  return status::kOk;
}

}  // namespace

Status DataReadRecord(const DataFilePair& pair, std::int32_t recordNumber,
                      std::span<std::byte> buffer) {
  std::uint32_t length;
  if (Status s = RecordInUse(pair, recordNumber, &length); s != status::kOk) return s;
  return ReadRecordAt(pair, static_cast<std::uint32_t>(recordNumber), length, buffer);
}

Status DataRewriteRecord(const DataFilePair& pair, std::span<const std::byte> record,
                         std::int32_t recordNumber) {
  std::uint32_t length;
  if (Status s = RecordInUse(pair, recordNumber, &length); s != status::kOk) return s;
  // Held in the mirror where it can be: a statement rewriting many records
  // writes them in runs when the pair is flushed.
  if (!WriteAt(pair.dataDescriptor, RecordOffset(recordNumber, length), record.first(length),
               /*mayHold=*/true)) {
    return status::kDiskFull;
  }
  return status::kOk;
}

Status DataInsertRecord(const DataFilePair& pair, std::span<const std::byte> record,
                        std::int32_t* outRecordNumber, std::span<const FileGrowth> othersGrowing) {
  if (!IsOpen(pair)) return status::kNotOpen;
  BitmapFile* bitmap;
  if (Status s = BitmapFor(pair.bitmapDescriptor, &bitmap); s != status::kOk) return s;
  const std::uint32_t bytes = bitmap->bitmapBytes();
  const std::uint32_t length = bitmap->recordLength();
  // The lowest free record: the bytes below firstFreeByte are all full.
  const std::uint32_t from = std::min(bitmap->firstFreeByte, bytes);
  const std::span<std::byte> bits = bitmap->bits();
  const auto index = static_cast<std::uint32_t>(from + FirstByteWithFreeRecord(bits.subspan(from)));
  if (index < bytes) {
    std::byte& byte = bits[index];
    bitmap->firstFreeByte = index;
    const int bit = std::countl_one(std::to_integer<std::uint8_t>(byte));
    const std::uint32_t number = index * 8 + static_cast<std::uint32_t>(bit);
    const std::byte before = byte;
    byte |= BitMask(number);
    if (!WriteAt(pair.dataDescriptor, RecordOffset(number, length), record.first(length))) {
      byte = before;  // the record never reached the file: leave it free
      return status::kDiskFull;
    }
    bitmap->MarkDirty(index);
    *outRecordNumber = static_cast<std::int32_t>(number);
    return status::kOk;
  }
  bitmap->firstFreeByte = bytes;
  if (Status s = DataGrow(pair, record, *bitmap, othersGrowing); s != status::kOk) return s;
  *outRecordNumber = static_cast<std::int32_t>((bitmap->bitmapBytes() - 1u) * 8);
  return status::kOk;
}

namespace {

// The number of the record after the last one in use: 0 when none is.
Status RecordAfterLastInUse(const DataFilePair& pair, std::uint32_t* out) {
  BitmapFile* bitmap;
  if (Status s = BitmapFor(pair.bitmapDescriptor, &bitmap); s != status::kOk) return s;
  const std::span<const std::byte> bits = bitmap->bits();
  for (auto index = static_cast<std::uint32_t>(bits.size()); index > 0; --index) {
    const auto byte = std::to_integer<std::uint8_t>(bits[index - 1]);
    if (byte != 0) {
      *out = index * 8 - static_cast<std::uint32_t>(std::countr_zero(byte));
      return status::kOk;
    }
  }
  *out = 0;
  return status::kOk;
}

// Sets the bits of records [first, end) in the bitmap.
Status MarkInUse(const DataFilePair& pair, std::uint32_t first, std::uint32_t end) {
  BitmapFile* bitmap;
  if (Status s = BitmapFor(pair.bitmapDescriptor, &bitmap); s != status::kOk) return s;
  const std::span<std::byte> bits = bitmap->bits();
  for (std::uint32_t index = first / 8; index * 8 < end; ++index) {
    const std::uint32_t from = std::max(first, index * 8) - index * 8;
    const std::uint32_t to = std::min(end, index * 8 + 8) - index * 8;
    const auto mask = static_cast<std::uint8_t>((0xFFu >> from) & ~(0xFFu >> to));
    bits[index] |= std::byte{mask};
    bitmap->MarkDirty(index);
  }
  return status::kOk;
}

}  // namespace

Status DataAppendRecords(const DataFilePair& pair, std::span<const std::byte> records,
                         std::int32_t* outFirst, std::span<const FileGrowth> othersGrowing) {
  if (!IsOpen(pair)) return status::kNotOpen;
  BitmapFile* bitmap;
  if (Status s = BitmapFor(pair.bitmapDescriptor, &bitmap); s != status::kOk) return s;
  const std::uint32_t length = bitmap->recordLength();
  const std::uint32_t bytes = bitmap->bitmapBytes();
  std::uint32_t first;
  if (Status s = RecordAfterLastInUse(pair, &first); s != status::kOk) return s;
  *outFirst = static_cast<std::int32_t>(first);
  const std::uint64_t count = records.size() / length;
  if (count == 0) return status::kOk;

  const std::uint64_t end = first + count;
  const std::uint64_t neededBytes = std::max<std::uint64_t>(bytes, (end + 7) / 8);
  if (neededBytes > kMaxBitmapBytes ||
      RecordOffset(static_cast<std::uint32_t>(neededBytes * 8), length) > kMaxDataFileBytes) {
    return status::kDataFull;
  }
  const auto grow = static_cast<std::uint32_t>(neededBytes - bytes);
  if (grow != 0) {
    std::array<FileGrowth, 2 + kMaxOtherGrowths> files{};
    files[0] = {pair.bitmapDescriptor, grow};
    files[1] = {pair.dataDescriptor, grow * kRecordsPerGrowth * length};
    const std::size_t others = std::min(othersGrowing.size(), kMaxOtherGrowths);
    std::copy_n(othersGrowing.begin(), others, files.begin() + 2);
    if (DiskSpaceCheckFiles(std::span(files).first(2 + others)) != status::kOk) {
      return status::kDiskFull;
    }
  }

  // The records, then zero records up to the end of the last new group,
  // then the bitmap: a short write leaves the bitmap describing the old
  // records.
  if (!WriteAt(pair.dataDescriptor, RecordOffset(first, length),
               records.first(static_cast<std::size_t>(count) * length))) {
    return status::kDiskFull;
  }
  if (grow != 0) {
    const std::uint64_t zeroFrom = std::max<std::uint64_t>(end, std::uint64_t{bytes} * 8);
    const std::vector<std::byte> zeros(
        static_cast<std::size_t>((neededBytes * 8 - zeroFrom) * length));
    if (!zeros.empty() &&
        !WriteAt(pair.dataDescriptor, RecordOffset(static_cast<std::uint32_t>(zeroFrom), length),
                 zeros)) {
      return status::kDiskFull;
    }
    if (Status s = BitmapGrowBy(*bitmap, grow); s != status::kOk) return s;
  }
  return MarkInUse(pair, first, static_cast<std::uint32_t>(end));
}

Status DataFreeRecord(const DataFilePair& pair, std::int32_t recordNumber) {
  if (pair.bitmapDescriptor == -1) return status::kNotOpen;
  BitmapFile* bitmap;
  std::byte* byte;
  bool inRange;
  if (Status s = LocateRecord(pair, recordNumber, &bitmap, &byte, &inRange); s != status::kOk) {
    return s;
  }
  if (!inRange || (*byte & BitMask(recordNumber)) == std::byte{0}) return status::kOk;
  *byte &= ~BitMask(recordNumber);
  const auto index = static_cast<std::uint32_t>(recordNumber) / 8;
  bitmap->MarkDirty(index);
  bitmap->firstFreeByte = std::min(bitmap->firstFreeByte, index);
  return status::kOk;
}

Status DataNextInUse(const DataFilePair& pair, std::int32_t startNumber,
                     std::int32_t* outRecordNumber) {
  if (!IsOpen(pair)) return status::kNotOpen;
  BitmapFile* bitmap;
  if (Status s = BitmapFor(pair.bitmapDescriptor, &bitmap); s != status::kOk) return s;
  const std::span<const std::byte> bits = bitmap->bits();
  const std::uint32_t start = startNumber < 0 ? 0 : static_cast<std::uint32_t>(startNumber);
  // Bits below the start inside its byte are masked off; later bytes count whole.
  auto mask = static_cast<std::uint8_t>(0xFFu >> (start % 8));
  for (std::uint32_t index = start / 8; index < bits.size(); ++index) {
    const std::uint8_t byte = std::to_integer<std::uint8_t>(bits[index]) & mask;
    mask = 0xFF;
    if (byte == 0) continue;
    *outRecordNumber =
        static_cast<std::int32_t>(index * 8 + static_cast<std::uint32_t>(std::countl_zero(byte)));
    return status::kOk;
  }
  return status::kNotFound;
}

Status DataNextRecord(const DataFilePair& pair, std::int32_t startNumber,
                      std::span<std::byte> buffer, std::int32_t* outRecordNumber) {
  std::int32_t number;
  if (Status s = DataNextInUse(pair, startNumber, &number); s != status::kOk) return s;
  const std::uint32_t length = DataRecordLength(pair);
  if (Status s = ReadRecordAt(pair, static_cast<std::uint32_t>(number), length, buffer);
      s != status::kOk) {
    return s;
  }
  *outRecordNumber = number;
  return status::kOk;
}

Status DataReadRun(const DataFilePair& pair, std::int32_t first, std::span<std::byte> buffer,
                   std::int32_t* outCount) {
  *outCount = 0;
  if (!IsOpen(pair)) return status::kNotOpen;
  const std::uint32_t length = DataRecordLength(pair);
  if (length == 0 || first < 0) return status::kNotFound;
  const std::size_t whole = buffer.size() / length * length;
  if (whole == 0) return status::kNotFound;
  const int fd = pair.dataDescriptor;
  const std::int64_t offset = RecordOffset(static_cast<std::uint32_t>(first), length);
  const auto run = buffer.first(whole);
  // A statement rewriting the records it scans holds them in the mirror
  // and keeps the chunks ahead of them (their old bytes are kept a chunk
  // ahead): a run lying in those comes from there, with the held bytes,
  // and each chunk is read from the file once.  Anything else (a plain
  // scan, a few rewrites far behind) reads straight from the file, so that
  // the scan does not fill the mirror.
  const std::int64_t got =
      TheFileMirror().HoldsAround(fd, offset, static_cast<std::int64_t>(run.size()))
          ? MirroredReadAt(fd, offset, run)
          : ReadAt(fd, offset, run);
  *outCount = static_cast<std::int32_t>(static_cast<std::uint64_t>(got) / length);
  return *outCount > 0 ? status::kOk : status::kNotFound;
}

std::uint16_t DataRecordLength(const DataFilePair& pair) {
  if (pair.bitmapDescriptor == -1) return 0;
  BitmapFile* bitmap;
  if (BitmapFor(pair.bitmapDescriptor, &bitmap) != status::kOk) return 0;
  return bitmap->recordLength();
}

Status DiskSpaceCheck(int bitmapDescriptor, int dataDescriptor, std::uint32_t bitmapNeed,
                      std::uint32_t dataNeed) {
  const FileGrowth files[] = {{bitmapDescriptor, bitmapNeed}, {dataDescriptor, dataNeed}};
  return DiskSpaceCheckFiles(files);
}

Status DiskSpaceCheckFiles(std::span<const FileGrowth> files) {
  Env& env = CurrentEnv();
  DiskSpace space;
  if (!env.FreeSpace(&space)) return status::kDiskFull;
  std::uint64_t clusterWide = space.bytesPerSector * space.sectorsPerCluster;
  if (space.sectorsPerCluster != 0 &&
      clusterWide / space.sectorsPerCluster != space.bytesPerSector) {
    clusterWide = std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint32_t cluster = Clamp32(clusterWide);
  // A file system that reports no cluster size cannot be measured.
  if (cluster == 0) return status::kDiskFull;
  std::uint32_t wanted = 0;
  for (const FileGrowth& file : files) {
    // Each file first fills the slack of its last cluster.
    std::int64_t length = file.length;
    if (length < 0) {
      length = env.Length(file.descriptor);
      if (length < 0) {
        TheStatementJournal().NoteFailure();
        return status::kDiskFull;
      }
      // Measured before the growth: the journal need not ask again.
      TheStatementJournal().NoteLength(file.descriptor, length);
    }
    const std::uint32_t size = Clamp32(static_cast<std::uint64_t>(length));
    const std::uint32_t rest = size % cluster;
    const std::uint32_t slack = rest == 0 ? 0 : cluster - rest;
    if (slack < file.need) wanted += (cluster - slack + file.need - 1) / cluster;
  }
  return wanted > Clamp32(space.freeClusters) ? status::kDiskFull : status::kOk;
}

}  // namespace velm
