/*
 * Buffers outlive a text: their contents are invalidated by moving an epoch number on, not by
 * clearing them. Begin must run before each text, as it fixes the block size that Memo and
 * DoubleStarts use when they allocate on first use. Pointers these two return die at a Release or
 * at a Begin that replaces the blocks.
 */
#include "pattern/match_scratch.h"

#include <cstring>

#include "common/shift_jis.h"

namespace velm {

void MatchScratch::Release() {
  for (int i = 0; i < slotCount_; ++i) PageFree(slots_[i]);
  PageFree(slots_);
  slots_ = nullptr;
  slotCount_ = 0;
  memoBlocks_ = 0;
  PageFree(doubleStarts_);
  doubleStarts_ = nullptr;
  capacity_ = 0;
  repeats.Release();
  trail.Release();
  records.Release();
}

void MatchScratch::NextEpoch() {
  records.PopTo(0);
  // Epoch 0 is never current after this, so zeroed entries read as stale.
  if (++epoch_ != 0) return;
  // The counter wrapped: entries of epochs long gone would look current.
  for (int i = 0; i < slotCount_; ++i) {
    if (slots_[i] != nullptr) std::memset(slots_[i], 0, sizeof(MemoEntry) * capacity_);
  }
  epoch_ = 1;
}

void MatchScratch::Begin(int slotCount, int textLength) {
  // The extra entry is for the position at the terminator, where a match can end.
  if (slotCount != slotCount_ || textLength + 1 > capacity_) {
    // The blocks no longer fit: drop them, keep the stacks.
    for (int i = 0; i < slotCount_; ++i) PageFree(slots_[i]);
    PageFree(slots_);
    slots_ = static_cast<MemoEntry**>(PageAlloc(sizeof(MemoEntry*) * slotCount));
    // With no slot array, a count of 0 makes Memo return nullptr for every slot.
    slotCount_ = slots_ != nullptr ? slotCount : 0;
    memoBlocks_ = 0;
    PageFree(doubleStarts_);
    doubleStarts_ = nullptr;
    if (textLength + 1 > capacity_) capacity_ = textLength + 1;
  }
  repeats.PopTo(0);
  trail.PopTo(0);
  doubleStartsBuilt_ = false;
  textLength_ = textLength;
  NextEpoch();
}

MemoEntry* MatchScratch::Memo(int slot, int position) {
  if (slot >= slotCount_) return nullptr;
  if (slots_[slot] == nullptr) {
    // Past the limit a slot goes without a memo: slower, never wrong.
    const std::size_t blockBytes = sizeof(MemoEntry) * capacity_;
    // The first block is exempt from the limit. With 24-byte entries and a 1,000,000-byte text,
    // two blocks fit and a third is refused.
    if (memoBlocks_ > 0 && (memoBlocks_ + 1) * blockBytes > kMemoBytesLimit) return nullptr;
    slots_[slot] = static_cast<MemoEntry*>(PageAlloc(blockBytes));
    if (slots_[slot] == nullptr) return nullptr;
    ++memoBlocks_;
  }
  return &slots_[slot][position];
}

const std::uint8_t* MatchScratch::DoubleStarts(const unsigned char* text) {
  if (doubleStartsBuilt_) return doubleStarts_;
  if (doubleStarts_ == nullptr) {
    doubleStarts_ = static_cast<std::uint8_t*>(PageAlloc(capacity_));
    if (doubleStarts_ == nullptr) return nullptr;
  }
  for (int i = 0; i < textLength_;) {
    const bool isDouble = IsShiftJisLeadByte(text[i]) && text[i + 1] != 0;
    doubleStarts_[i] = isDouble;
    // Cleared explicitly because the block may still hold an earlier text's flags.
    if (isDouble) doubleStarts_[i + 1] = 0;
    i += isDouble ? 2 : 1;
  }
  doubleStartsBuilt_ = true;
  return doubleStarts_;
}

}  // namespace velm
