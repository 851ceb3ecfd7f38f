// MatchScratch: the matcher's working memory, kept from one PatternExecute
// to the next so that testing many rows allocates nothing once the buffers
// have grown to the longest text.  All blocks come from PageAlloc and are
// replaced, never grown in place.
//
//  - Result memos: for every group and every "*"/"+" node (a slot), the
//    result of matching from that node at each byte position of the text.
//    An entry holds only while the epoch it was stored under is current; the
//    matcher moves to a new epoch whenever something a memoized result may
//    depend on changes (a new text; a back-referenced group's record).
//  - Repetition stack: the positions reached by the occurrences of the
//    repetitions being matched, so that giving occurrences back needs no
//    recursion.
//  - Character starts: which byte positions begin a double-byte character,
//    so that the character before a position is found in constant time.
//
// A failed allocation of a memo or of the character starts only costs
// speed; a failed growth of the repetition stack is reported to the caller.
#pragma once

#include <cstdint>

namespace velm {

struct MemoEntry {
  std::uint32_t epoch;  // valid when equal to the current epoch
  std::int32_t end;     // end position of the match, or -1: no match
  std::uint16_t added;  // group bits the match adds to matchedGroups
};

struct RepeatEntry {
  std::int32_t position;
  std::uint16_t mask;  // matchedGroups on reaching the position
  std::uint32_t epoch;
};

class MatchScratch {
 public:
  MatchScratch() = default;
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
  ~MatchScratch() { Release(); }

  // Starts the matching of a text of textLength bytes with slotCount memo
  // slots: every memo entry becomes stale and the character starts unknown.
  void Begin(int slotCount, int textLength);
  // Frees every block (a new pattern has other slots).
  void Release();

  std::uint32_t epoch() const { return epoch_; }
  void NextEpoch();

  // The memo entry of a slot at a position, or nullptr when its block
  // cannot be had.  REQUIRES: Begin; 0 <= position <= textLength.
  MemoEntry* Memo(int slot, int position);

  // One flag per byte position of the text, set where a double-byte
  // character starts; built on the first call after Begin.  nullptr when
  // the block cannot be had.  REQUIRES: text has Begin's textLength.
  const std::uint8_t* DoubleStarts(const unsigned char* text);

  // Repetition stack.  Push returns false when the stack cannot grow.
  [[nodiscard]] bool Push(const RepeatEntry& entry);
  int size() const { return stackSize_; }
  RepeatEntry& top() { return stack_[stackSize_ - 1]; }
  RepeatEntry& at(int i) { return stack_[i]; }
  void Pop() { --stackSize_; }
  void PopTo(int size) { stackSize_ = size; }

 private:
  MemoEntry** slots_ = nullptr;  // slotCount_ blocks, each capacity_ entries
  int slotCount_ = 0;
  int capacity_ = 0;
  std::uint32_t epoch_ = 0;

  RepeatEntry* stack_ = nullptr;
  int stackSize_ = 0;
  int stackCapacity_ = 0;

  std::uint8_t* doubleStarts_ = nullptr;  // capacity_ flags
  bool doubleStartsBuilt_ = false;
  int textLength_ = 0;
};

}  // namespace velm
