/*
 * Keeps fixed-length records in one address range that begins in a memory block and runs on into a
 * spill file made when it is first needed. Write and Read turn a record number into an address,
 * WriteRange and ReadRange split the bytes at the memory boundary, and WriteSpill and ReadSpill
 * handle the file part. Appended bytes wait in pending_ until FlushPending writes them out, while
 * spillCopy_ can stand in for the file on reads. Compare and Swap work through two cached records.
 * Open must succeed before records are written.
 */
#include "query/work_store.h"

#include <algorithm>
#include <cstring>

#include "query/work_file.h"

namespace velm {
namespace {

// Appends beyond memory are gathered up to this many bytes per write.
constexpr std::size_t kPendingCapacity = 256 * 1024;

}  // namespace

// Tries out a spill name at once, though the file is made only in WriteSpill, so a directory that
// yields no name is noticed before rows are stored. Failures after the first step go through
// Close, which gives back the blocks already taken.
Status WorkStore::Open(std::size_t recordLength) {
  Close();
  recordLength_ = recordLength;
  for (Slot& slot : slots_) {
    slot.buffer = PageBlock(recordLength);
    if (!slot.buffer.ok()) {
      Close();
      return status::kNoMemory;
    }
  }
  directory_ = WorkFileDirectory();
  std::string name = directory_ + "stXXXXXX";
  if (!CurrentEnv().UniqueName(&name)) {
    Close();
    return status::kFailed;
  }
  memory_ = PageBlock(kMemoryCapacity);
  pending_ = PageBlock(kPendingCapacity);
  if (!memory_.ok() || !pending_.ok()) {
    Close();
    return status::kNoMemory;
  }
  return status::kOk;
}

void WorkStore::Close() {
  memory_ = PageBlock();
  pending_ = PageBlock();
  pendingLength_ = 0;
  spillCopy_ = PageBlock();
  for (Slot& slot : slots_) slot = Slot();
  if (spill_.is_open()) {
    (void)spill_.Close();
    (void)CurrentEnv().Remove(spillName_);
  }
  spillName_.clear();
  recordCount_ = 0;
}

Status WorkStore::FlushPending() {
  if (pendingLength_ == 0) return status::kOk;
  // The length drops to zero before the call because WriteSpill itself flushes when not appending;
  // otherwise the two would call each other without end.
  std::size_t length = std::exchange(pendingLength_, 0);
  return WriteSpill(pendingStart_, {pending_.data(), length}, false);
}

// A transfer that did not complete is told apart afterwards: when the file
// cannot even be positioned at the offset the cause is the positioning (99),
// otherwise the transfer itself came short.
Status WorkStore::WriteSpill(std::int64_t offset, std::span<const std::byte> bytes, bool append) {
  // A write makes the copy out of date, so it is dropped before anything can fail.
  spillCopy_ = PageBlock();
  if (!spill_.is_open()) {
    WorkFile created = CreateWorkFile(directory_);
    if (created.result != WorkFileResult::kCreated) return status::kOpenFailed;
    spill_ = std::move(created.file);
    spillName_ = std::move(created.name);
  }
  // pending_ holds one unbroken stretch of the file, so bytes that do not follow on directly need
  // a flush first.
  if (append && pendingLength_ > 0 &&
      pendingStart_ + static_cast<std::int64_t>(pendingLength_) != offset) {
    if (Status s = FlushPending(); s != status::kOk) return s;
  }
  if (append && pendingLength_ + bytes.size() > kPendingCapacity) {
    if (Status s = FlushPending(); s != status::kOk) return s;
  }
  // A piece of more than 262144 bytes never fits here; pending_ is empty by then and the piece
  // goes straight to the file.
  if (append && bytes.size() <= kPendingCapacity) {
    if (pendingLength_ == 0) pendingStart_ = offset;
    std::memcpy(pending_.data() + pendingLength_, bytes.data(), bytes.size());
    pendingLength_ += bytes.size();
    return status::kOk;
  }
  // The bytes to overwrite may still be waiting in pending_; flushed later, they would replace the
  // new ones.
  if (!append) {
    if (Status s = FlushPending(); s != status::kOk) return s;
  }
  std::int64_t done = CurrentEnv().WriteAt(spill_.fd(), offset, bytes);
  if (done == static_cast<std::int64_t>(bytes.size())) return status::kOk;
  if (done < 0 && spill_.Seek(offset) != offset) return status::kFailed;
  return status::Exception(1);
}

Status WorkStore::ReadSpill(std::int64_t offset, std::span<std::byte> bytes) {
  if (!spill_.is_open()) return status::kOpenFailed;
  // The copy serves only a range it covers completely. Other reads go to the file, after a flush,
  // since pending bytes are not there yet.
  if (spillCopy_.ok() && offset + static_cast<std::int64_t>(bytes.size()) <=
                             static_cast<std::int64_t>(spillCopy_.size())) {
    std::memcpy(bytes.data(), spillCopy_.data() + offset, bytes.size());
    return status::kOk;
  }
  if (Status s = FlushPending(); s != status::kOk) return s;
  std::int64_t done = CurrentEnv().ReadAt(spill_.fd(), offset, bytes);
  if (done == static_cast<std::int64_t>(bytes.size())) return status::kOk;
  if (done < 0 && spill_.Seek(offset) != offset) return status::kFailed;
  return status::Exception(2);
}

Status WorkStore::WriteRange(std::int64_t address, std::span<const std::byte> bytes, bool append) {
  // With 300-byte records, record 3304 starts at address 991200: its first 32 bytes go to memory,
  // the other 268 to offset 0 of the spill file.
  if (address < kMemoryCapacity) {
    std::size_t inMemory =
        std::min(bytes.size(), static_cast<std::size_t>(kMemoryCapacity - address));
    std::memcpy(memory_.data() + address, bytes.data(), inMemory);
    bytes = bytes.subspan(inMemory);
    address += static_cast<std::int64_t>(inMemory);
  }
  if (bytes.empty()) return status::kOk;
  return WriteSpill(address - kMemoryCapacity, bytes, append);
}

Status WorkStore::ReadRange(std::int64_t address, std::span<std::byte> bytes) {
  if (address < kMemoryCapacity) {
    std::size_t inMemory =
        std::min(bytes.size(), static_cast<std::size_t>(kMemoryCapacity - address));
    std::memcpy(bytes.data(), memory_.data() + address, inMemory);
    bytes = bytes.subspan(inMemory);
    address += static_cast<std::int64_t>(inMemory);
  }
  if (bytes.empty()) return status::kOk;
  return ReadSpill(address - kMemoryCapacity, bytes);
}

void WorkStore::Forget(std::int64_t n) {
  for (Slot& slot : slots_) {
    if (slot.record == n) slot.record = -1;
  }
}

Status WorkStore::Write(std::int64_t n, std::span<const std::byte> record) {
  if (n < 0 || n > recordCount_) return status::kSyntax;
  const bool append = n == recordCount_;
  // Forgotten before the write, so that a failed write cannot leave outdated bytes in a slot.
  Forget(n);
  Status s =
      WriteRange(n * static_cast<std::int64_t>(recordLength_), record.first(recordLength_), append);
  if (s != status::kOk) return s;
  // Counted only on success: after a failed append, n is still the next number to append.
  if (append) ++recordCount_;
  return status::kOk;
}

Status WorkStore::Read(std::int64_t n, std::span<std::byte> buffer) {
  if (n < 0 || n >= recordCount_) return status::kSyntax;
  return ReadRange(n * static_cast<std::int64_t>(recordLength_), buffer.first(recordLength_));
}

Status WorkStore::ReadRun(std::int64_t first, std::int64_t count, std::span<std::byte> buffer) {
  if (first < 0 || count < 0 || first + count > recordCount_) return status::kSyntax;
  const std::int64_t length = static_cast<std::int64_t>(recordLength_);
  return ReadRange(first * length, buffer.first(static_cast<std::size_t>(count * length)));
}

Status WorkStore::CacheSpill(std::size_t limit) {
  // Example: 5000 records of 300 bytes take 1500000 bytes, of which 508768 lie in the file.
  const std::int64_t spilled =
      recordCount_ * static_cast<std::int64_t>(recordLength_) - kMemoryCapacity;
  if (spilled <= 0 || static_cast<std::uint64_t>(spilled) > limit || spillCopy_.ok()) {
    return status::kOk;
  }
  PageBlock copy(static_cast<std::size_t>(spilled));
  // Without the memory the records are still readable from the file, so this is no error.
  if (!copy.ok()) return status::kOk;
  // Fresh pages, backed in one call rather than a fault for each as the
  // read fills them.
  static_cast<void>(PopulateForWrite(copy.data(), copy.size()));
  if (Status s = ReadSpill(0, copy.span()); s != status::kOk) return s;
  spillCopy_ = std::move(copy);
  return status::kOk;
}

WorkStore::Slot* WorkStore::Load(std::int64_t n, std::int64_t keep, Status* code) {
  for (Slot& slot : slots_) {
    if (slot.record == n) return &slot;
  }
  // Slot 0 is reused unless it holds the record to keep, so a pair loaded one after the other ends
  // up in both slots.
  Slot& slot = slots_[0].record == keep ? slots_[1] : slots_[0];
  // Unmarked first, as a failed read may leave the buffer partly filled.
  slot.record = -1;
  *code = Read(n, slot.buffer.span());
  if (*code != status::kOk) return nullptr;
  slot.record = n;
  return &slot;
}

int WorkStore::Compare(std::int64_t a, std::int64_t b, std::size_t offset, std::size_t length) {
  Status code = status::kOk;
  Slot* slotA = Load(a, b, &code);
  if (slotA == nullptr) return status::kFailed;
  Slot* slotB = Load(b, a, &code);
  if (slotB == nullptr) return status::kFailed;
  int c = std::memcmp(slotA->buffer.data() + offset, slotB->buffer.data() + offset, length);
  // memcmp promises only a sign; reducing it to -1, 0 or 1 keeps results apart from the code 99.
  return (c > 0) - (c < 0);
}

Status WorkStore::Swap(std::int64_t a, std::int64_t b) {
  Status code = status::kOk;
  Slot* slotA = Load(a, b, &code);
  if (slotA == nullptr) return code;
  Slot* slotB = Load(b, a, &code);
  if (slotB == nullptr) return code;
  // Tested after loading, so that a bad record number gives its code even when both are equal.
  if (a == b) return status::kOk;
  // Write checks the number and forgets the slot that held the record
  // written; the slots are marked with their new records afterwards.
  if (Status s = Write(b, slotA->buffer.span().first(recordLength_)); s != status::kOk) return s;
  // The first write only unmarked slotB; its buffer still holds the former bytes of b.
  if (Status s = Write(a, slotB->buffer.span().first(recordLength_)); s != status::kOk) return s;
  slotA->record = b;
  slotB->record = a;
  return status::kOk;
}

}  // namespace velm
