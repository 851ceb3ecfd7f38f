// MatchScratch: the matcher's working memory, kept from one PatternExecute
// to the next so that testing many rows allocates nothing once the buffers
// have grown to the longest text.  All blocks come from PageAlloc and are
// replaced, never grown in place.
//
//  - Result memos: for every group and every "*"/"+" node (a slot), the
//    result of matching from that node at each byte position of the text,
//    with the group records a successful match leaves (kept in the record
//    pool).  A result depends on the position and on the records of the
//    back-referenced groups, so an entry is keyed by the state id of those
//    records (see TrailEntry) and holds only while the epoch it was stored
//    under is current; the epoch moves on for a new text, and when the
//    record pool has grown too large.
//  - Repetition stack: the positions reached by the occurrences of the
//    repetitions being matched, so that giving occurrences back needs no
//    recursion.
//  - Record trail: the earlier value of every group record the match has
//    overwritten, so that a failed step puts the records back.
//  - Character starts: which byte positions begin a double-byte character,
//    so that the character before a position is found in constant time.
//
// A failed allocation of a memo, of the record pool or of the character
// starts only costs speed, and so does the limit on the memos' memory; a
// failed growth of the repetition stack or of the trail is reported to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/page_alloc.h"

namespace velm {

struct MemoEntry {
  std::uint64_t state;    // state id of the back-referenced groups' records
  std::uint32_t epoch;    // valid when equal to the current epoch
  std::int32_t end;       // end position of the match, or -1: no match
  std::uint32_t records;  // index in the record pool of the touched groups' records
  std::uint16_t touched;  // groups whose records the match set
};

// The start and end position of one group's text.
struct GroupRecord {
  std::int32_t start;
  std::int32_t end;
};

// A point the matcher may come back to: a position and the state of the
// group records there.
struct RepeatEntry {
  std::int32_t position;
  std::int32_t trail;    // trail size
  std::uint64_t serial;  // record serial counter
  std::uint64_t state;   // state id
  std::uint32_t epoch;
  bool memoize;  // whether the result from here is the repetition's result
};

// The value of group `group`'s record before it was overwritten.  Every
// change to the record of a back-referenced group gives the matcher a new
// state id; as the trail is a stack, two moments with the same state id see
// the same records of those groups.
struct TrailEntry {
  GroupRecord record;
  std::uint64_t serial;
  std::uint64_t state;  // the state id before the change
  std::uint8_t group;
  bool hadBit;  // its bit in matchedGroups
};

// A stack of trivially copyable T in one PageAlloc block, doubled when full.
template <typename T>
class ScratchStack {
 public:
  ScratchStack() = default;
  ScratchStack(const ScratchStack&) = delete;
  ScratchStack& operator=(const ScratchStack&) = delete;
  ~ScratchStack() { Release(); }

  [[nodiscard]] bool Push(const T& item) {
    if (size_ == capacity_) {
      const int capacity = capacity_ == 0 ? 256 : capacity_ * 2;
      auto* grown = static_cast<T*>(PageAlloc(sizeof(T) * capacity));
      if (grown == nullptr) return false;
      if (size_ > 0) std::memcpy(grown, items_, sizeof(T) * size_);
      PageFree(items_);
      items_ = grown;
      capacity_ = capacity;
    }
    items_[size_++] = item;
    return true;
  }
  int size() const { return size_; }
  T& top() { return items_[size_ - 1]; }
  T& at(int i) { return items_[i]; }
  void Pop() { --size_; }
  void PopTo(int size) { size_ = size; }
  void Release() {
    PageFree(items_);
    items_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  T* items_ = nullptr;
  int size_ = 0;
  int capacity_ = 0;
};

class MatchScratch {
 public:
  MatchScratch() = default;
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
  ~MatchScratch() { Release(); }

  // Starts the matching of a text of textLength bytes with slotCount memo
  // slots: every memo entry becomes stale, the stacks and the record pool
  // empty, and the character starts unknown.
  void Begin(int slotCount, int textLength);
  // Frees every block (a new pattern has other slots).
  void Release();

  std::uint32_t epoch() const { return epoch_; }
  // Makes every memo entry stale and empties the record pool.
  void NextEpoch();

  // The memo entry of a slot at a position, or nullptr when its block
  // cannot be had.  REQUIRES: Begin; 0 <= position <= textLength.
  MemoEntry* Memo(int slot, int position);

  // One flag per byte position of the text, set where a double-byte
  // character starts; built on the first call after Begin.  nullptr when
  // the block cannot be had.  REQUIRES: text has Begin's textLength.
  const std::uint8_t* DoubleStarts(const unsigned char* text);

  ScratchStack<RepeatEntry> repeats;
  ScratchStack<TrailEntry> trail;
  ScratchStack<GroupRecord> records;  // the record pool of the memos

 private:
  // Memo blocks together take at most this much memory.
  static constexpr std::size_t kMemoBytesLimit = std::size_t{64} << 20;

  MemoEntry** slots_ = nullptr;  // slotCount_ blocks, each capacity_ entries
  int slotCount_ = 0;
  std::size_t memoBlocks_ = 0;  // blocks allocated
  int capacity_ = 0;
  std::uint32_t epoch_ = 0;

  std::uint8_t* doubleStarts_ = nullptr;  // capacity_ flags
  bool doubleStartsBuilt_ = false;
  int textLength_ = 0;
};

}  // namespace velm
