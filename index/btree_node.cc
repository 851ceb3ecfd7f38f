// Positions and entry edits inside one node, the descent from the root, and
// the free-block chain.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "index/block_cache.h"
#include "index/btree_steps.h"
#include "index/index_failure.h"
#include "index/index_state.h"

namespace velm {
namespace {

int Store(int p) {
  CurrentFile().step().offset = p;
  return p;
}

// Compares the key of the entry at p with `key` (as KeyCompare does) and,
// unless the entry's key is the greater, stores the entry's size in *size,
// so that a walk finds each key's length in the same pass as the compare.
// The key is read no further than the end of the entry area: an
// unterminated key ends there, and its size then steps past `used`.
// `key` is the 100-byte key buffer of an IndexEntry; eight bytes of both
// keys are compared at a time while both buffers have them.
int CompareStep(const IndexNode& node, int p, const char* key, int* size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  constexpr std::size_t kProbeBytes = sizeof(IndexEntry::key);
  const auto* start = reinterpret_cast<const unsigned char*>(node.KeyAt(p));
  const std::size_t room = static_cast<std::size_t>(kEntryAreaSize - p - 8);
  const auto* end = start + room;
  const std::size_t words = std::min(room, kProbeBytes);
  for (std::size_t i = 0; i + 8 <= words; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, start + i, sizeof a);
    std::memcpy(&b, key + i, sizeof b);
    // The lowest marked byte of `zero` is the node key's first zero byte.
    const std::uint64_t zero = (a - kOnes) & ~a & kHighs;
    const std::uint64_t differ = a ^ b;
    if ((zero | differ) == 0) continue;
    const int stop = std::min(std::countr_zero(zero), std::countr_zero(differ)) / 8;
    const auto ca = static_cast<int>((a >> (8 * stop)) & 0xFF);
    const auto cb = static_cast<int>((b >> (8 * stop)) & 0xFF);
    const int c = ca - cb;
    if (c > 0) return c;
    if (zero != 0) {
      *size = kEntryOverhead + static_cast<int>(i) + std::countr_zero(zero) / 8;
    } else {
      *size = kEntryOverhead + static_cast<int>(i + 8) +
              static_cast<int>(
                  KeyLengthWithin(reinterpret_cast<const char*>(start + i + 8), room - i - 8));
    }
    return c;
  }
  // Fewer than eight bytes left in one of the buffers: byte by byte.
  const std::size_t done = words - words % 8;
  const auto* x = start + done;
  const auto* y = reinterpret_cast<const unsigned char*>(key) + done;
  while (x < end && *x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  const int c = static_cast<int>(x < end ? *x : 0) - static_cast<int>(*y);
  if (c > 0) return c;
  const std::size_t rest =
      KeyLengthWithin(reinterpret_cast<const char*>(x), static_cast<std::size_t>(end - x));
  *size = kEntryOverhead + static_cast<int>(x - start) + static_cast<int>(rest);
  return c;
}

// The first eight bytes of a key as one number, most significant first, so
// that comparing two such numbers compares the bytes in key order.
std::uint64_t LeadingBytes(const void* key) {
  std::uint64_t v;
  std::memcpy(&v, key, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The walk's common step, for keys whose first eight bytes hold no zero byte:
// when those bytes already order the entry's key against the search key
// (`lead`, from LeadingBytes), and the key ends within its next eight bytes,
// gives the answer without the full compare.  Returns 1 for an entry greater
// than the search key, -1 for a smaller one (with its size in *size), and 0
// when the full compare must decide.  Whatever the search key's bytes after
// its end, the answer is the full compare's: an entry that matches the search
// key up to its end has a non-zero byte where the search key ends, so it is
// the greater.
int FastStep(const IndexNode& node, int p, std::uint64_t lead, int* size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // Both words must lie inside the entry area.
  if (p > kEntryAreaSize - 8 - 16) return 0;
  const char* key = node.KeyAt(p);
  std::uint64_t first;
  std::memcpy(&first, key, sizeof first);
  if (((first - kOnes) & ~first & kHighs) != 0) return 0;
  const std::uint64_t bytes = LeadingBytes(key);
  if (bytes > lead) return 1;
  if (bytes == lead) return 0;
  std::uint64_t second;
  std::memcpy(&second, key + 8, sizeof second);
  const std::uint64_t zero = (second - kOnes) & ~second & kHighs;
  if (zero == 0) return 0;
  *size = kEntryOverhead + 8 + std::countr_zero(zero) / 8;
  return -1;
}

}  // namespace

int PosAfter(const IndexNode& node, int p) {
  if (p < 0) return Store(0);
  if (p < node.used()) return Store(p + node.EntrySizeAt(p));
  return Store(p);
}

int PosBefore(const IndexNode& node, int p) {
  int last = -1;
  for (int q = 0; q < p && q < node.used(); q += node.EntrySizeAt(q)) last = q;
  return Store(last);
}

int PosLast(const IndexNode& node) { return PosBefore(node, node.used()); }

void NodeInsertAt(IndexNode& node, int p, const IndexEntry& entry) {
  const int size = entry.Size();
  const int used = node.used();
  std::byte* area = node.area();
  std::memmove(area + p + size, area + p, static_cast<std::size_t>(used - p));
  std::memcpy(area + p, &entry, static_cast<std::size_t>(size));
  node.set_used(used + size);
}

void NodeRemoveAt(IndexNode& node, int p) {
  const int size = node.EntrySizeAt(p);
  const int used = node.used();
  std::byte* area = node.area();
  std::memmove(area + p, area + p + size, static_cast<std::size_t>(used - p - size));
  std::memset(area + used - size, 0, static_cast<std::size_t>(size));
  node.set_used(used - size);
}

void EntryCopyFrom(const IndexNode& node, int p, IndexEntry& entry) {
  std::memcpy(&entry, node.area() + p, static_cast<std::size_t>(node.EntrySizeAt(p)));
}

void CursorBeforeFirst() {
  IndexFile& file = CurrentFile();
  file.level = 0;
  file.path[0] = CursorStep{0, -1};
  const IndexNode* node = &NodeLoad(0, 0);
  while (node->leftmost() != kNoChild) {
    ++file.level;
    node = &NodeLoad(file.level, node->leftmost());
    file.step().offset = -1;
  }
}

bool BtreeDescend(const IndexEntry& entry, bool stopAtMatch, int* before) {
  IndexFile& file = CurrentFile();
  bool met = false;
  std::int32_t offset = 0;
  const std::uint64_t lead = LeadingBytes(entry.key);
  for (int depth = 0;; ++depth) {
    file.level = depth;
    const IndexNode& node = NodeLoad(depth, offset);
    // The last entry that is less than or equal, stopping at the first equal,
    // and the entry before it.
    int position = -1;
    int previous = -1;
    bool equal = false;
    const int used = node.used();
    for (int q = 0, size = 0; q < used; q += size) {
      const int fast = FastStep(node, q, lead, &size);
      if (fast > 0) break;
      if (fast < 0) {
        previous = position;
        position = q;
        continue;
      }
      const int c = CompareStep(node, q, entry.key, &size);
      if (c > 0) break;
      previous = position;
      position = q;
      if (c == 0) {
        equal = true;
        break;
      }
    }
    file.step().offset = position;
    if (before != nullptr) *before = previous;
    met = met || equal;
    if (met && stopAtMatch) break;
    offset = position < 0 ? node.leftmost() : node.ChildAt(position);
    if (offset == kNoChild) break;
  }
  return met;
}

namespace {

std::int64_t FileLength() {
  const std::int64_t length = IndexFileLength(CurrentFile().descriptor.fd());
  if (length < 0) RaiseIndexFailure(FailureKind::kRead);
  return length;
}

// The free block at `offset` may be handed out: a whole block inside the
// file, not a node of the cursor's path, not a node the block cache holds
// for this file.  A damaged chain could otherwise hand out a node in use,
// which a split would overwrite while the cursor still points into it, or
// send a write far past the end of the file.
void CheckFreeBlock(std::int32_t offset, std::int64_t fileLength) {
  IndexFile& file = CurrentFile();
  if (!IsBlockInFile(offset, fileLength)) RaiseIndexFailure(FailureKind::kRead);
  for (int i = 1; i < file.header.height && i < kPathLevels; ++i) {
    if (file.path[static_cast<std::size_t>(i)].block == offset) {
      RaiseIndexFailure(FailureKind::kRead);
    }
  }
  if (SlotHolding(file.descriptor.fd(), offset) != nullptr) RaiseIndexFailure(FailureKind::kRead);
}

}  // namespace

void FreeHeadCheck() {
  const std::int32_t head = CurrentFile().header.freeHead;
  if (head != kNoBlock) CheckFreeBlock(head, FileLength());
}

std::int32_t BlockAlloc() {
  IndexFile& file = CurrentFile();
  const std::int64_t length = FileLength();
  if (file.header.freeHead == kNoBlock) {
    // Offsets are stored in 32 bits: a block that would not be addressable
    // is refused before anything is written.
    if (length > INT32_MAX - kNodeSize) RaiseIndexFailure(FailureKind::kWrite);
    return static_cast<std::int32_t>(length);
  }
  const std::int32_t offset = file.header.freeHead;
  CheckFreeBlock(offset, length);
  std::int32_t next;
  BlockRead(offset, std::as_writable_bytes(std::span(&next, 1)));
  // The next free block: none, or another whole block inside the file.
  if (next == offset || (next != kNoBlock && !IsBlockInFile(next, length))) {
    RaiseIndexFailure(FailureKind::kRead);
  }
  file.header.freeHead = next;
  return offset;
}

void BlockFree(std::int32_t offset, IndexNode& node) {
  IndexFile& file = CurrentFile();
  node = IndexNode{};
  node.set_leftmost(kFreeBlock);
  node.set_self(file.header.freeHead);
  NodeBlockWrite(file.descriptor.fd(), offset, node.bytes());
  file.header.freeHead = offset;
}

}  // namespace velm
