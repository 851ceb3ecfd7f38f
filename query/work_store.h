// WorkStore: the rows of a sorted query, fixed-length records addressed by
// number from 0, kept in memory up to kMemoryCapacity bytes and in a spill
// file beyond.
//
// Record n occupies bytes n * recordLength .. (n + 1) * recordLength - 1 of
// one address range.  Addresses below kMemoryCapacity are in memory; an
// address p from kMemoryCapacity on is at offset p - kMemoryCapacity of the
// spill file, so a record may start in memory and end in the file.  The
// spill file is a work file (query/work_file.h) created when the first byte
// beyond memory is written; Close (and the destructor) deletes it.
//
// Appends beyond memory are gathered and written in large pieces; a read or
// an overwrite of the file part writes them out first.  Once the rows are
// all written, CacheSpill can bring the file part into memory for reading.
//
// Codes: 0; 1 the spill file could not be created, or a record's file part
// was read before the file existed; 2 memory; 4 a record number beyond the
// records written; 99 no unique spill name, a failed positioning in the
// spill file, or (Compare) a record that could not be read; 201 a short
// write to the spill file; 202 a short read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/file.h"
#include "common/page_alloc.h"
#include "common/status.h"

namespace velm {

class WorkStore {
 public:
  static constexpr std::int64_t kMemoryCapacity = 991232;

  WorkStore() = default;
  ~WorkStore() { Close(); }
  WorkStore(const WorkStore&) = delete;
  WorkStore& operator=(const WorkStore&) = delete;

  // Prepares an empty store of records of `recordLength` bytes: the memory,
  // two record cache slots, and the check that a spill name can be made in
  // the work file directory.  0, 2 or 99.
  // REQUIRES: the store is closed; recordLength > 0.
  [[nodiscard]] Status Open(std::size_t recordLength);

  // Releases everything; closes and deletes the spill file if it was
  // created.  A closed store may be opened again.
  void Close();

  // Writes record n: an overwrite when n < recordCount(), an append when
  // n == recordCount(); a larger n gives 4.
  // REQUIRES: record.size() == recordLength.
  [[nodiscard]] Status Write(std::int64_t n, std::span<const std::byte> record);

  // Reads record n (n < recordCount(), else 4).
  // REQUIRES: buffer.size() >= recordLength.
  [[nodiscard]] Status Read(std::int64_t n, std::span<std::byte> buffer);

  // Reads the `count` records from `first` on, back to back.
  // REQUIRES: buffer.size() >= count * recordLength.
  [[nodiscard]] Status ReadRun(std::int64_t first, std::int64_t count, std::span<std::byte> buffer);

  // Reads the whole spill file into memory when it holds at most `limit`
  // bytes and the memory can be had, so that the records are then read in
  // any order without a file access each; a later write to the file part
  // drops the copy.  0, or the code of the read (99, 202).
  [[nodiscard]] Status CacheSpill(std::size_t limit);

  // Compares bytes offset .. offset + length - 1 of records a and b as
  // unsigned numbers: 1 when a's are greater, -1 when smaller, 0 when equal;
  // 99 when either record cannot be read.  The records are read through the
  // two cache slots, so comparing one record with many reads it once.
  [[nodiscard]] int Compare(std::int64_t a, std::int64_t b, std::size_t offset, std::size_t length);

  // Exchanges the contents of records a and b; a read or write code.
  [[nodiscard]] Status Swap(std::int64_t a, std::int64_t b);

  std::size_t recordLength() const { return recordLength_; }
  std::int64_t recordCount() const { return recordCount_; }
  bool spillCreated() const { return spill_.is_open(); }
  // The spill file's name once it has been created.
  const std::string& spillName() const { return spillName_; }

 private:
  struct Slot {
    std::int64_t record = -1;
    PageBlock buffer;
  };

  // Brings record n into a slot, the other slot being left alone when it
  // holds `keep`; returns the slot or nullptr with *code set.
  Slot* Load(std::int64_t n, std::int64_t keep, Status* code);
  Status WriteSpill(std::int64_t offset, std::span<const std::byte> bytes, bool append);
  Status ReadSpill(std::int64_t offset, std::span<std::byte> bytes);
  Status FlushPending();
  Status WriteRange(std::int64_t address, std::span<const std::byte> bytes, bool append);
  Status ReadRange(std::int64_t address, std::span<std::byte> bytes);
  void Forget(std::int64_t n);

  std::size_t recordLength_ = 0;
  std::int64_t recordCount_ = 0;
  PageBlock memory_;
  Slot slots_[2];
  std::string directory_;
  std::string spillName_;
  File spill_;
  // Appended bytes not yet in the spill file: pendingLength_ bytes that
  // belong at offset pendingStart_.
  PageBlock pending_;
  std::int64_t pendingStart_ = 0;
  std::size_t pendingLength_ = 0;
  // The spill file's bytes, when CacheSpill read them.
  PageBlock spillCopy_;
};

}  // namespace velm
