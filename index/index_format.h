// The on-disk format of an index file and the records that mirror it in
// memory.
//
// An index file starts with a 1030-byte header: the root node (1024 bytes),
// the offset of the first free block (4 bytes, -1 when none) and the tree
// height (2 bytes).  Every other block is 1024 bytes long and lies at
// 1030 + 1024 * k.  All integers are little-endian and signed.
//
// A node is `self` (4), `used` (2), `leftmost` (4) and an entry area of 1014
// bytes holding `used` bytes of entries packed back to back in ascending key
// order.  An entry is `child` (4), `recordNumber` (4), the key bytes (none of
// them zero, at most 99) and one terminating zero byte.  The bytes of the
// entry area past `used` are zero in every node written.  A free block holds
// the next free block's offset in `self`, -2 in `leftmost` and zeros
// elsewhere.
//
// IndexNode keeps the exact 1024 bytes of a node, so that it is read and
// written as one transfer; its accessors decode the unaligned fields.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velm {

static_assert(std::endian::native == std::endian::little,
              "index files are little-endian and are mapped directly onto memory");

inline constexpr int kNodeSize = 1024;
inline constexpr int kNodeFieldsSize = 10;                          // self, used, leftmost
inline constexpr int kEntryAreaSize = kNodeSize - kNodeFieldsSize;  // 1014
inline constexpr int kIndexHeaderSize = 1030;
inline constexpr int kMaxKeyLength = 99;
inline constexpr int kEntryOverhead = 9;                    // child, recordNumber, terminator
inline constexpr int kUnderfullBelow = kEntryAreaSize / 2;  // 507

inline constexpr std::int32_t kNoChild = -1;    // `child` / `leftmost` in a leaf
inline constexpr std::int32_t kFreeBlock = -2;  // `leftmost` of a free block
inline constexpr std::int32_t kNoBlock = -1;    // end of the free chain

// One index entry as the callers hold it: 108 bytes, the key followed by its
// terminator.  Only the first 9 + KeyLength() bytes are meaningful.
struct IndexEntry {
  std::int32_t child = kNoChild;
  std::int32_t recordNumber = 0;
  char key[kMaxKeyLength + 1] = {};

  // REQUIRES: key holds a terminator.
  int KeyLength() const { return static_cast<int>(std::strlen(key)); }
  int Size() const { return kEntryOverhead + KeyLength(); }
  std::string_view Key() const { return {key, static_cast<std::size_t>(KeyLength())}; }
  // REQUIRES: k.size() <= kMaxKeyLength and k holds no zero byte.
  void SetKey(std::string_view k) {
    std::memcpy(key, k.data(), k.size());
    key[k.size()] = '\0';
  }
};
static_assert(sizeof(IndexEntry) == 108);

// Compares two keys byte by byte as unsigned values up to their terminators;
// a proper prefix sorts first.  Returns <0, 0 or >0.
inline int KeyCompare(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return static_cast<int>(*x) - static_cast<int>(*y);
}

// The number of bytes before the first zero byte among the `room` bytes at
// `s` (`room` when there is none).  Reads eight bytes at a time and never
// past `room`: node walks find every key's length this way.
inline std::size_t KeyLengthWithin(const char* s, std::size_t room) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::size_t n = 0;
  for (; n + 8 <= room; n += 8) {
    std::uint64_t v;
    std::memcpy(&v, s + n, sizeof v);
    // The lowest marked byte is the first zero byte (little-endian).
    const std::uint64_t zero = (v - kOnes) & ~v & kHighs;
    if (zero != 0) return n + static_cast<std::size_t>(std::countr_zero(zero) / 8);
  }
  while (n < room && s[n] != '\0') ++n;
  return n;
}

// The 1024 bytes of one node (the root, a node block or a free block).
// Entry offsets `p` are counted from the start of the entry area.
class IndexNode {
 public:
  std::int32_t self() const { return Get<std::int32_t>(0); }
  void set_self(std::int32_t v) { Put<std::int32_t>(0, v); }
  int used() const { return Get<std::int16_t>(4); }
  void set_used(int v) { Put<std::int16_t>(4, static_cast<std::int16_t>(v)); }
  std::int32_t leftmost() const { return Get<std::int32_t>(6); }
  void set_leftmost(std::int32_t v) { Put<std::int32_t>(6, v); }

  // The entry at offset p.  REQUIRES: 0 <= p < used().
  std::int32_t ChildAt(int p) const { return Get<std::int32_t>(kNodeFieldsSize + p); }
  void SetChildAt(int p, std::int32_t v) { Put<std::int32_t>(kNodeFieldsSize + p, v); }
  std::int32_t RecordAt(int p) const { return Get<std::int32_t>(kNodeFieldsSize + p + 4); }
  const char* KeyAt(int p) const {
    return reinterpret_cast<const char*>(bytes_.data() + kNodeFieldsSize + p + 8);
  }
  // Size of the entry at p.  The key length is bounded by the entry area so
  // that a damaged node cannot make a walk run past the block.
  int EntrySizeAt(int p) const {
    std::size_t room = static_cast<std::size_t>(kEntryAreaSize - p - 8);
    return kEntryOverhead + static_cast<int>(KeyLengthWithin(KeyAt(p), room));
  }

  // Clears the bytes of the entry area past `used`.  Every node image is
  // written this way, so that a file's bytes follow from its entries alone
  // and never carry keys a node held earlier.
  void ZeroTail() {
    const int used = this->used();
    const int from = used < 0 ? 0 : (used > kEntryAreaSize ? kEntryAreaSize : used);
    std::memset(area() + from, 0, static_cast<std::size_t>(kEntryAreaSize - from));
  }

  std::byte* area() { return bytes_.data() + kNodeFieldsSize; }
  const std::byte* area() const { return bytes_.data() + kNodeFieldsSize; }
  std::array<std::byte, kNodeSize>& bytes() { return bytes_; }
  const std::array<std::byte, kNodeSize>& bytes() const { return bytes_; }

 private:
  template <class T>
  T Get(int at) const {
    T v;
    std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
  }
  template <class T>
  void Put(int at, T v) {
    std::memcpy(bytes_.data() + at, &v, sizeof v);
  }

  std::array<std::byte, kNodeSize> bytes_{};
};
static_assert(sizeof(IndexNode) == kNodeSize && alignof(IndexNode) == 1);

// The header as it lies at offset 0 of the file; the first kIndexHeaderSize
// bytes of this record are transferred as one block.
struct IndexHeader {
  IndexNode root;
  std::int32_t freeHead = kNoBlock;
  std::int16_t height = 1;
};
static_assert(offsetof(IndexHeader, freeHead) == kNodeSize);
static_assert(offsetof(IndexHeader, height) == kNodeSize + 4);

}  // namespace velm
