#include "index/block_cache.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "common/statement_journal.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "storage/descriptor_io.h"

namespace velm {
namespace {

BlockCache& Cache() { return IndexLayer().cache; }

bool KeepOldBytes(int descriptor, std::int64_t offset, std::int64_t size,
                  std::span<const std::byte> present);

// Makes the slot hold its own copy again, giving a lent block back.  A lent
// block changed in place turns dirty in the mirror with `keepChanges`, and
// is dropped (its changes forgotten) without.
void GiveBack(CacheSlot& slot, bool keepChanges) {
  if (slot.lentNode == nullptr) return;
  BlockMirror& mirror = IndexLayer().mirror;
  if (slot.dirty && keepChanges) {
    mirror.Changed(slot.descriptor, slot.lent);
    mirror.Unpin(slot.lent);
  } else if (slot.dirty) {
    mirror.Forget(slot.lent);
  } else {
    mirror.Unpin(slot.lent);
  }
  slot.lentNode = nullptr;
  slot.lent = CacheSlot::kNotLent;
}

// Empties the slot: its changes are forgotten.
void EmptySlot(CacheSlot& slot) {
  GiveBack(slot, false);
  slot.dirty = 0;
  slot.descriptor = -1;
  slot.own.set_self(kNoBlock);
}

void WriteBack(CacheSlot& slot) {
  if (slot.dirty) {
    if (slot.lentNode != nullptr) {
      // Changed in place: its bytes past the entries are cleared there, as
      // NodeWrite clears them, and the mirror writes it at the flush.
      slot.lentNode->ZeroTail();
      GiveBack(slot, true);
    } else {
      NodeWrite(slot.descriptor, slot.own);
    }
    slot.dirty = 0;
  }
  GiveBack(slot, false);
}

}  // namespace

bool IsBlockInFile(std::int32_t offset, std::int64_t fileLength) {
  return offset >= kIndexHeaderSize && (offset - kIndexHeaderSize) % kNodeSize == 0 &&
         std::int64_t{offset} + kNodeSize <= fileLength;
}

void NodeCheck(const IndexNode& node, std::int32_t offset, std::int64_t fileLength) {
  const int used = node.used();
  const std::int32_t leftmost = node.leftmost();
  const bool leaf = leftmost == kNoChild;
  // The root lies in the header, which is written as a whole; its own
  // offset field is not used to place it.
  bool sound = (offset == 0 || node.self() == offset) && used >= 0 && used <= kEntryAreaSize &&
               (leaf || IsBlockInFile(leftmost, fileLength));
  for (int p = 0; sound && p < used;) {
    // child and record number, then a key of at most 99 bytes ended by a zero
    // byte inside the used bytes.
    const int keyAt = p + 8;
    if (keyAt >= used) {
      sound = false;
      break;
    }
    const std::size_t room = static_cast<std::size_t>(used - keyAt);
    const std::size_t keyLength = KeyLengthWithin(node.KeyAt(p), room);
    const std::int32_t child = node.ChildAt(p);
    if (keyLength == room || keyLength > static_cast<std::size_t>(kMaxKeyLength) ||
        (leaf ? child != kNoChild : !IsBlockInFile(child, fileLength))) {
      sound = false;
      break;
    }
    p = keyAt + static_cast<int>(keyLength) + 1;
  }
  if (!sound) RaiseIndexFailure(FailureKind::kRead);
}

void BlockCacheInit() {
  BlockCache& cache = Cache();
  if (cache.initialised) return;
  for (CacheSlot& slot : cache.slots) {
    slot.dirty = 0;
    slot.own.set_self(kNoBlock);
  }
  cache.initialised = true;
}

namespace {

// Lends the slot the mirror's block at `offset` when the engine may change
// it in place: the statement journal has nothing to keep of it, or it is a
// leaf (which a changing statement mostly changes) whose old bytes the
// journal takes now, into the journal file.  An inner node whose bytes the
// journal still needs stays a copy: most are only passed through.  So does
// a block loaded before the table's journal file is attached (opening the
// table loads the first leaves): kept then, its old bytes would live in
// memory only, out of reach of the run that rolls back after a kill.  False,
// the slot unchanged, when the block is not lent.
bool LendInto(CacheSlot& slot, int fd, std::int32_t offset, bool* checked) {
  BlockMirror& mirror = IndexLayer().mirror;
  const StatementJournal& journal = TheStatementJournal();
  std::uint32_t at = CacheSlot::kNotLent;
  IndexNode* node = mirror.Borrow(fd, offset, &at, checked);
  if (node == nullptr) return false;
  if (journal.Needs(fd, offset, kNodeSize)) {
    // A block the mirror keeps clean holds the file's bytes.  Should the
    // journal fail to take them, the copy's write back asks again and fails
    // where it always did.
    const std::span<const std::byte> old = mirror.FileBytes(fd, offset, kNodeSize);
    if (node->leftmost() != kNoChild || old.data() == nullptr || !journal.KeepsOnDisk(fd) ||
        !KeepOldBytes(fd, offset, kNodeSize, old)) {
      mirror.Unpin(at);
      return false;
    }
  }
  slot.lent = at;
  slot.lentNode = node;
  slot.lentStatement = journal.statement();
  return true;
}

}  // namespace

IndexNode& NodeLoad(int level, std::int32_t offset) {
  IndexLayerState& layer = IndexLayer();
  IndexFile& file = *layer.currentFile;
  if (level >= kPathLevels) RaiseIndexFailure(FailureKind::kRead);  // a damaged, cyclic tree
  if (level == 0) {
    // The root and the height come from the header; they are checked at
    // the start of every descent, before anything is written (the root's
    // entries once per header read: the engine keeps them sound).
    if (file.header.height < 1 || file.header.height >= kPathLevels) {
      RaiseIndexFailure(FailureKind::kRead);
    }
    if (!file.rootChecked) {
      NodeCheck(file.root(), 0, IndexFileLength(file.descriptor.fd()));
      file.rootChecked = true;
    }
    layer.currentNode = &file.root();
  } else {
    BlockCache& cache = layer.cache;
    const int fd = file.descriptor.fd();
    const StatementJournal& journal = TheStatementJournal();
    const CacheSlot* held = SlotHolding(fd, offset);
    int hit = held == nullptr ? -1 : static_cast<int>(held - cache.slots.data());
    if (hit >= 0) {
      CacheSlot& slot = cache.slots[static_cast<std::size_t>(hit)];
      if (slot.lentNode != nullptr && slot.lentStatement != journal.statement()) {
        // Lent before this statement began: a block whose old bytes the
        // journal must keep now becomes a copy again, changed only there.
        if (!slot.dirty && journal.Needs(fd, offset, kNodeSize)) {
          slot.own = *slot.lentNode;
          GiveBack(slot, false);
        } else {
          slot.lentStatement = journal.statement();
        }
      }
    } else {
      hit = (cache.current + 1) % kCacheSlots;
      CacheSlot& victim = cache.slots[static_cast<std::size_t>(hit)];
      WriteBack(victim);
      victim.descriptor = fd;
      victim.dirty = 0;
      try {
        // A node read from the file is checked before anything uses it; a
        // block the descent has passed already would make it a cycle.
        for (int above = 1; above < level; ++above) {
          if (file.path[static_cast<std::size_t>(above)].block == offset) {
            RaiseIndexFailure(FailureKind::kRead);
          }
        }
        // A block of the mirror that passed the check since it was last
        // loaded, or that the engine wrote itself, needs no second one; nor
        // does a block of a new file held in memory, which only the engine
        // has written.
        bool checked = false;
        if (file.heldNew && CurrentEnv().HoldsInMemory(fd)) {
          // Never mirrored: straight from the held bytes.
          if (!file.descriptor.ReadAt(offset, victim.own.bytes())) {
            RaiseIndexFailure(FailureKind::kRead);
          }
          checked = true;
        } else if (!LendInto(victim, fd, offset, &checked)) {
          if (!layer.mirror.Read(fd, offset, victim.own.bytes(), &checked)) {
            BlockRead(offset, victim.own.bytes());
            // Kept by the mirror now, unchecked, unless it had no room.
            static_cast<void>(LendInto(victim, fd, offset, &checked));
          }
        }
        if (!checked) {
          NodeCheck(victim.image(), offset, IndexFileLength(fd));
          layer.mirror.MarkChecked(fd, offset);
        }
      } catch (const IndexFailure&) {
        // A half-read image must never be found by a later lookup.
        EmptySlot(victim);
        throw;
      }
    }
    cache.current = hit;
    layer.currentNode = &cache.slots[static_cast<std::size_t>(hit)].image();
  }
  file.path[static_cast<std::size_t>(level)].block = layer.currentNode->self();
  return *layer.currentNode;
}

std::int64_t IndexFileLength(int descriptor) {
  const std::int64_t known = IndexLayer().mirror.KnownLength(descriptor);
  return known >= 0 ? known : IndexFileSystemLength(descriptor);
}

std::int64_t IndexFileSystemLength(int descriptor) {
  const std::int64_t length = CurrentEnv().Length(descriptor);
  return length < 0 ? length : std::max(length, IndexLayer().mirror.DirtyEnd(descriptor));
}

FileGrowth IndexFileGrowth(int descriptor, std::uint32_t need) {
  const std::int64_t length = IndexFileLength(descriptor);
  const std::int64_t written = IndexLayer().mirror.WrittenLength(descriptor);
  if (length < 0 || written < 0 || written >= length) return {descriptor, need, length};
  const std::uint64_t total = std::uint64_t{need} + static_cast<std::uint64_t>(length - written);
  return {descriptor, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)),
          written};
}

CacheSlot& SlotTakeVictim() {
  IndexLayerState& layer = IndexLayer();
  BlockCache& cache = layer.cache;
  CacheSlot& victim = cache.slots[static_cast<std::size_t>((cache.current + 1) % kCacheSlots)];
  WriteBack(victim);
  victim.descriptor = layer.currentFile->descriptor.fd();
  victim.dirty = 0;
  return victim;
}

const CacheSlot* SlotHolding(int descriptor, std::int32_t offset) {
  for (const CacheSlot& slot : Cache().slots) {
    if (slot.descriptor == descriptor && slot.image().self() == offset) return &slot;
  }
  return nullptr;
}

void SlotRelease(IndexNode& node) {
  for (CacheSlot& slot : Cache().slots) {
    if (&slot.image() != &node) continue;
    // A lent block released here was written as a free block already
    // (BlockFree): it stays dirty in the mirror as that, only unpinned.
    slot.dirty = 0;
    EmptySlot(slot);
  }
}

void SlotsForget(int descriptor) {
  if (descriptor < 0) return;
  for (CacheSlot& slot : Cache().slots) {
    if (slot.descriptor == descriptor) EmptySlot(slot);
  }
}

void SlotsDropLent(std::uint32_t at) {
  for (CacheSlot& slot : Cache().slots) {
    if (slot.lentNode == nullptr || slot.lent != at) continue;
    // The mirror has let go of the block already: nothing to give back.
    slot.lentNode = nullptr;
    slot.lent = CacheSlot::kNotLent;
    EmptySlot(slot);
  }
}

void SlotsFlush(int descriptor) {
  for (CacheSlot& slot : Cache().slots) {
    if (slot.descriptor != descriptor) continue;
    WriteBack(slot);
    slot.own.set_self(kNoBlock);
  }
}

void NodeMarkDirty(IndexNode& node) {
  for (CacheSlot& slot : Cache().slots) {
    if (&slot.image() == &node) slot.dirty = 1;
  }
}

void MarkDirty() {
  IndexLayerState& layer = IndexLayer();
  if (layer.currentNode != &layer.currentFile->root()) {
    layer.cache.slots[static_cast<std::size_t>(layer.cache.current)].dirty = 1;
  }
}

namespace {

// Node blocks one read of a mirrored file brings in at most.
constexpr std::int64_t kReadAheadBlocks = 16;

// Reads the node block at `offset` of a mirrored file together with the
// blocks after it (up to the file's length on disk) in one transfer, and
// keeps the following blocks the mirror does not hold yet while it has room
// to spare, so that the next misses there need no read.  Only what the file
// holds on disk is read; dirty blocks the mirror keeps are left as they are.
// False, with nothing kept, when the block has no followers to read or the
// larger read fails or comes short: the caller then reads the block alone,
// so a failing read fails exactly where it did without the read-ahead.
bool ReadAhead(BlockMirror& mirror, const File& file, std::int64_t offset,
               std::span<std::byte> buffer) {
  if (mirror.blockCount() + kReadAheadBlocks > kMirrorBlocks / 2) return false;
  const std::int64_t onDisk = mirror.WrittenLength(file.fd());
  const std::int64_t blocks = std::min(kReadAheadBlocks, (onDisk - offset) / kNodeSize);
  if (blocks < 2) return false;
  std::array<std::byte, kReadAheadBlocks * kNodeSize> bytes;
  const auto span = std::span(bytes).first(static_cast<std::size_t>(blocks * kNodeSize));
  if (!file.ReadAt(offset, span)) return false;
  std::memcpy(buffer.data(), span.data(), buffer.size());
  for (std::int64_t i = 1; i < blocks; ++i) {
    const std::int64_t at = offset + i * kNodeSize;
    if (mirror.Contains(file.fd(), at)) continue;
    // There is room: keeping a block writes nothing and cannot fail.
    static_cast<void>(mirror.Loaded(
        file.fd(), at, span.subspan(static_cast<std::size_t>(i * kNodeSize), kNodeSize)));
  }
  return true;
}

}  // namespace

void BlockRead(std::int64_t offset, std::span<std::byte> buffer) {
  IndexLayerState& layer = IndexLayer();
  const File& file = layer.currentFile->descriptor;
  if (layer.mirror.Read(file.fd(), offset, buffer)) return;
  const bool ahead = layer.readAhead && IsNodeBlock(offset, buffer.size()) &&
                     layer.mirror.Holds(file.fd()) && ReadAhead(layer.mirror, file, offset, buffer);
  if (!ahead && !file.ReadAt(offset, buffer)) RaiseIndexFailure(FailureKind::kRead);
  if (!layer.mirror.Loaded(file.fd(), offset, buffer)) RaiseIndexFailure(FailureKind::kWrite);
}

namespace {

// Keeps the old bytes of [offset, offset + size) in the statement journal
// before a write overwrites them: from `present` when the caller knows what
// the file holds there, from a clean mirror block, else from the file.
// False when they cannot be had: nothing may be written then.
bool KeepOldBytes(int descriptor, std::int64_t offset, std::int64_t size,
                  std::span<const std::byte> present) {
  StatementJournal& journal = TheStatementJournal();
  if (!journal.Needs(descriptor, offset, size)) return true;
  const BlockMirror& mirror = IndexLayer().mirror;
  // The length on disk as this process made it, dirty blocks not counted:
  // while the journal has not needed it, the file's length before the
  // statement.
  journal.NoteLength(descriptor, mirror.WrittenLength(descriptor));
  const auto old = [&](std::int64_t at, std::span<std::byte> out) -> std::int64_t {
    const std::int64_t from = at - offset;
    if (from >= 0 &&
        from + static_cast<std::int64_t>(out.size()) <= static_cast<std::int64_t>(present.size())) {
      std::memcpy(out.data(), present.data() + from, out.size());
      return static_cast<std::int64_t>(out.size());
    }
    if (mirror.FileImage(descriptor, at, out)) return static_cast<std::int64_t>(out.size());
    return CurrentEnv().ReadAt(descriptor, at, out);
  };
  return journal.Save(descriptor, offset, size, old);
}

bool IndexWriteAt(int descriptor, std::int64_t offset, std::span<const std::byte> bytes,
                  std::span<const std::byte> present) {
  if (!KeepOldBytes(descriptor, offset, static_cast<std::int64_t>(bytes.size()), present)) {
    return false;
  }
  return CurrentEnv().WriteAt(descriptor, offset, bytes) == static_cast<std::int64_t>(bytes.size());
}

}  // namespace

bool IndexWriteAt(int descriptor, std::int64_t offset, std::span<const std::byte> bytes) {
  return IndexWriteAt(descriptor, offset, bytes, {});
}

void BlockWrite(int descriptor, std::int64_t offset, std::span<const std::byte> buffer,
                std::span<const std::byte> present) {
  const bool stored = IndexWriteAt(descriptor, offset, buffer, present);
  IndexLayer().mirror.Written(descriptor, offset, buffer, stored);
  if (!stored) RaiseIndexFailure(FailureKind::kWrite);
}

void NodeBlockWrite(int descriptor, std::int64_t offset, std::span<const std::byte> block) {
  BlockMirror& mirror = IndexLayer().mirror;
  // A clean block about to turn dirty still holds the file's bytes: they
  // are kept now, so that its write at the flush needs no read.
  if (TheStatementJournal().Needs(descriptor, offset, kNodeSize)) {
    const std::span<const std::byte> image = mirror.FileBytes(descriptor, offset, kNodeSize);
    if (image.data() != nullptr && !KeepOldBytes(descriptor, offset, kNodeSize, image)) {
      RaiseIndexFailure(FailureKind::kWrite);
    }
  }
  switch (mirror.Defer(descriptor, offset, block)) {
    case BlockMirror::DeferResult::kKept:
      return;
    case BlockMirror::DeferResult::kNotMirrored:
      BlockWrite(descriptor, offset, block);
      return;
    case BlockMirror::DeferResult::kWriteFailed:
      RaiseIndexFailure(FailureKind::kWrite);
  }
}

void BlockWrite(const File& descriptor, std::int64_t offset, std::span<const std::byte> buffer,
                std::span<const std::byte> present) {
  BlockWrite(descriptor.fd(), offset, buffer, present);
}

void NodeWrite(int descriptor, IndexNode& node) {
  // Bytes past the entries mean nothing: they are cleared in place.
  node.ZeroTail();
  NodeBlockWrite(descriptor, node.self(), node.bytes());
  // Every image written here is a node the engine keeps sound: one loaded
  // and checked, then changed by the engine, or one it built.  (Free
  // blocks are written by BlockFree and stay unchecked.)
  IndexLayer().mirror.MarkChecked(descriptor, node.self());
}

}  // namespace velm
