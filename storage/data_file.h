// The data file and the free-record bitmap of a table.
//
// A table T keeps its rows in two files:
//  - "T.dat": no header, an array of fixed-length records; record n lies at
//    byte n x recordLength.  The file always holds 8 x bitmapBytes records.
//  - "T.bmp": a 4-byte header (recordLength, bitmapBytes; unsigned 16-bit,
//    little-endian) followed by bitmapBytes bytes, one bit per record, most
//    significant bit first: record n is bit 0x80 >> (n % 8) of byte n / 8;
//    1 = in use.  The file is exactly 4 + bitmapBytes bytes long.
//
// A DataFilePair is the two open descriptors of such a table.  While the
// pair is open its bitmap is held whole in memory (BitmapFile,
// bitmap_file.h); bit changes reach the file when the pair is flushed or
// closed, a growth at once.  Records are written at once, except rewrites
// (DataRewriteRecord), which the file mirror may hold until the pair is
// flushed or closed, so that many of them travel in runs.
//
// Operations return 0 or a status code:
//   1 a file could not be opened or created;   2 out of memory;
//   3 not enough free disk space, the size or free-space query failed, or a
//     write stored fewer bytes than asked;      4 bad record length on create;
//   5 the pair is not open;                    6 the bitmap is full;
//   10 the record is not in use / beyond the end / no further record.
// A record that cannot be read whole gives 1 as well.
//
// Single-threaded; no operation is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/status.h"

namespace velm {

// The largest bitmap a header can hold.
inline constexpr std::uint32_t kMaxBitmapBytes = 65535;
inline constexpr std::uint32_t kMaxRecordLength = 65535;
// File positions are 32-bit signed values: a data file never grows past
// this many bytes (growth beyond it is refused as a full data file).
inline constexpr std::int64_t kMaxDataFileBytes = std::int64_t{1} << 31;
// Bytes of the bitmap file's header (recordLength, bitmapBytes).
inline constexpr std::uint32_t kBitmapHeaderBytes = 4;
// The files grow by this many records at a time (one bitmap byte).
inline constexpr std::uint32_t kRecordsPerGrowth = 8;

// The two open descriptors of a table's files; both -1 when not open.  A
// plain value: it is owned by whoever opened it (normally the TableHandle)
// and must be given back with DataClose.
struct DataFilePair {
  int bitmapDescriptor = -1;
  int dataDescriptor = -1;
};

// Creates (or truncates) "<tableName>.bmp" and "<tableName>.dat" with their
// initial contents (a header with bitmapBytes 1 and one free byte; 8 zero
// records), then opens them with DataOpen.  On a failed space check or a
// short write both new files are deleted; when one of them cannot be opened
// nothing is deleted (the other may be left empty).  On any failure *pair is (-1, -1).
// REQUIRES: pair != nullptr.
[[nodiscard]] Status DataCreate(std::string_view tableName, std::uint32_t recordLength,
                                DataFilePair* pair);

// Opens the existing files of tableName (bitmap first, loaded whole; 2
// without memory for it).
// Code 1 also when the bitmap header cannot be read whole or names no
// record or no bitmap byte, the bitmap file is shorter than its header
// says, the records counted would reach past kMaxDataFileBytes, or the data
// file is shorter than the 8 x bitmapBytes records the bitmap counts.
// REQUIRES: pair != nullptr.
[[nodiscard]] Status DataOpen(std::string_view tableName, DataFilePair* pair);

// Writes the held record rewrites and the bitmap's changes, forgets the
// bitmap, closes both files and sets *pair to (-1, -1).  Returns 0, or -1 if a close or the
// write-back failed.  REQUIRES: pair != nullptr.
[[nodiscard]] int DataClose(DataFilePair* pair);

// Writes the held record rewrites and the bitmap's changes and keeps the
// pair open.  Returns 0, or -1 if the write-back
// failed.
[[nodiscard]] int DataFlush(const DataFilePair& pair);

// Closes both files without writing anything and forgets the bitmap; for a pair whose changes were
// flushed, or that must not be written any more.  Sets *pair to (-1, -1).  REQUIRES: pair !=
// nullptr.
void DataRelease(DataFilePair* pair);

// Reads record `recordNumber`, which must be in use, into buffer.
// REQUIRES: buffer.size() >= DataRecordLength(pair).
[[nodiscard]] Status DataReadRecord(const DataFilePair& pair, std::int32_t recordNumber,
                                    std::span<std::byte> buffer);

// Overwrites record `recordNumber`, which must be in use.
// REQUIRES: record.size() >= DataRecordLength(pair).
[[nodiscard]] Status DataRewriteRecord(const DataFilePair& pair, std::span<const std::byte> record,
                                       std::int32_t recordNumber);

// One file that may grow by `need` bytes; its length when the caller knows
// it, else -1 (the length is then asked from the Env).
struct FileGrowth {
  int descriptor;
  std::uint32_t need;
  std::int64_t length = -1;
};

// The most other files a growth check may take in besides the data files.
inline constexpr std::size_t kMaxOtherGrowths = 10;

// Stores the record in the lowest free record number, growing both files by
// eight records when none is free, and gives back its number.  A growth is
// refused (3) unless the disk also has room for `othersGrowing` (the index
// files that the row's keys may make grow after it), so that the room they
// were found to have is not taken by the growth itself.
// REQUIRES: record.size() >= DataRecordLength(pair); outRecordNumber != nullptr;
// othersGrowing.size() <= kMaxOtherGrowths.
[[nodiscard]] Status DataInsertRecord(const DataFilePair& pair, std::span<const std::byte> record,
                                      std::int32_t* outRecordNumber,
                                      std::span<const FileGrowth> othersGrowing = {});

// Stores the records laid back to back in `records` (each of the pair's
// record length) as consecutive records, the first right after the last
// record in use (record 0 when none is), and gives back the first one's
// number: the records are written in one transfer, the files grow by as
// many groups of eight records as they need at once, and the records'
// bits are set.  Free records before the last one in use stay free.  A
// growth is refused (3) unless the disk has room for it and `othersGrowing`,
// or (6) when the bitmap or the data file would pass its limit; nothing is
// written then.  A write that fails later (3) may leave some of the
// records in use: only the statement journal can put the files back.
// REQUIRES: records.size() is a multiple of DataRecordLength(pair);
// outFirst != nullptr; othersGrowing.size() <= kMaxOtherGrowths.
[[nodiscard]] Status DataAppendRecords(const DataFilePair& pair, std::span<const std::byte> records,
                                       std::int32_t* outFirst,
                                       std::span<const FileGrowth> othersGrowing = {});

// Marks the record free; the data file is not touched.  A record that is
// already free or beyond the end is left alone and 0 returned.
[[nodiscard]] Status DataFreeRecord(const DataFilePair& pair, std::int32_t recordNumber);

// Reads the first record in use whose number is >= startNumber (a negative
// start counts as 0) and gives back its number; 10 when none is left.
// REQUIRES: buffer.size() >= DataRecordLength(pair); outRecordNumber != nullptr.
[[nodiscard]] Status DataNextRecord(const DataFilePair& pair, std::int32_t startNumber,
                                    std::span<std::byte> buffer, std::int32_t* outRecordNumber);

// The number of the first record in use whose number is >= startNumber (a
// negative start counts as 0), without reading the record; 10 when none is
// left.  REQUIRES: outRecordNumber != nullptr.
[[nodiscard]] Status DataNextInUse(const DataFilePair& pair, std::int32_t startNumber,
                                   std::int32_t* outRecordNumber);

// Reads the records numbered first, first + 1, ... as they lie in the data
// file, in use or not, with one transfer: as many whole records as the
// buffer holds, fewer at the end of the file.  Gives their count; 10 when
// not one whole record could be read.  For scans that read ahead and take
// the in-use records from the bitmap (DataNextInUse).
// REQUIRES: outCount != nullptr.
[[nodiscard]] Status DataReadRun(const DataFilePair& pair, std::int32_t first,
                                 std::span<std::byte> buffer, std::int32_t* outCount);

// The recordLength of the bitmap header; 0 when the pair is not open or its
// bitmap cannot be loaded.
[[nodiscard]] std::uint16_t DataRecordLength(const DataFilePair& pair);

// The free-space test that guards every growth of the files: 0 when the
// file system holding the current directory has enough free clusters for
// bitmapNeed more bytes of the bitmap file and dataNeed more bytes of the
// data file (each file first fills the slack of its last cluster), else 3.
// Sizes and counts are taken as unsigned 32-bit values; larger ones are
// clamped to 0xFFFFFFFF.
[[nodiscard]] Status DiskSpaceCheck(int bitmapDescriptor, int dataDescriptor,
                                    std::uint32_t bitmapNeed, std::uint32_t dataNeed);

// The same test for any set of files on the file system of the current
// directory: 0 when the new clusters they need together are free, else 3.
[[nodiscard]] Status DiskSpaceCheckFiles(std::span<const FileGrowth> files);

}  // namespace velm
