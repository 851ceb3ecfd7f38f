// ReferenceIndex: a second, deliberately plain model of one index file and
// its B-tree, written step by step from the rules of the format and the
// engine rather than from the engine's code.  It keeps the file as a byte
// vector, the root in memory, the eight-slot block cache (victim = the slot
// after the current one) and the cursor path, and it logs every transfer
// (seek position and byte count of each read and write) in the order the
// rules give.  Differential tests run the same operations on the engine and
// on this model and compare results, transfers and the final file bytes.
//
// The model covers one open file at a time; the other slots of the cache
// are taken to hold no image of it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/transfer_log.h"

namespace velm::testing {

// Applies index operations to raw 1024-byte node images. Descend, First and Last set level_ and
// path_, one step per depth, and insertion, deletion, Next and Prev work on from that cursor.
// Nodes below the root live in slots_, and NodeLoad makes the one asked for current; the root
// stays in root_ and reaches the file with the header. An insertion that overflows a node sends an
// entry up the path, while a deletion that leaves a node less than half full may merge it and then
// delete from its parent. The constructor or Open must run before cursor calls, and Close writes
// out what is still only in memory.
class ReferenceIndex {
 public:
  // Entry bytes in a node: 1024 less a 10-byte head, which holds the block's own file offset (4),
  // the bytes used (2) and the leftmost child (4, -1 in a leaf).
  static constexpr int kArea = 1014;

  // The fields lie in memory as an entry lies in a node, so entries are copied with memcpy over
  // Size() bytes. `child` leads to the keys after this entry and is -1 in a leaf.
  struct Entry {
    std::int32_t child = -1;
    std::int32_t record = 0;
    char key[100] = {};
    // Two 4-byte numbers, the key and its zero byte: a 3-byte key takes 12 bytes.
    int Size() const { return 9 + static_cast<int>(std::strlen(key)); }
  };

  std::vector<Transfer> log;
  // Holds only what has been written so far; root_ and dirty slots can be ahead of it until Close.
  std::vector<std::uint8_t> file;

  // A new, empty index (the header written).  `current` is the cache's
  // current slot number as the process has it, and `images` the bytes its
  // slots hold (images of other files, or left from files already closed).
  ReferenceIndex(bool unique, int current,
                 const std::array<std::array<std::uint8_t, 1024>, 8>& images)
      : unique_(unique), current_(current) {
    // These slots stay `mine == false`, so NodeLoad cannot hit them. Their bytes still matter,
    // because Split fills only part of a slot and leaves the rest as it was.
    for (int i = 0; i < 8; ++i) slots_[i].image = images[i];
    SetI32(root_.data(), 0);
    SetI16(root_.data() + 4, 0);
    SetI32(root_.data() + 6, -1);
    WriteHeader();
    level_ = 0;
    path_[0] = {0, -1};
    First();
  }

  // The header reaches the file only when its bytes differ from the file's.
  void Close() {
    WriteHeader(/*onlyIfChanged=*/true);
    for (Slot& s : slots_) {
      if (!s.mine) continue;
      if (s.dirty) {
        WriteNode(s.image.data());
        s.dirty = 0;
      }
      // `mine` stays set, so it is the -1 that keeps NodeLoad from finding this block in the slot
      // after a later Open.
      SetI32(s.image.data(), -1);
    }
  }
  void Open() {
    // Only logs the transfer; the bytes are taken straight from `file` below: root at 0, free list
    // head at 1024, height at 1028.
    Read(0, nullptr, 1030);
    std::memcpy(root_.data(), file.data(), 1024);
    std::memcpy(&freeHead_, file.data() + 1024, 4);
    std::memcpy(&height_, file.data() + 1028, 2);
    First();
  }

  int Insert(const std::string& key, std::int32_t record) {
    Entry e = Make(key, record);
    // Descends to a leaf even when the key is met higher up, since new entries go into leaves. The
    // cursor ends on the entry after which the new one belongs.
    if (Descend(e, false) && unique_) return 0;
    e.child = -1;
    InsertAtCursor(e);
    return 1;
  }

  int Delete(const std::string& key, std::int32_t record) {
    Entry e = Make(key, record);
    if (FindEntry(e) == 0) return 0;
    // An entry in an inner node also leads to a child, so it can't simply be taken out. It is
    // overwritten with its successor S, the first entry of the leftmost leaf under its child, and
    // the loop below then removes S from that leaf.
    if (e.child != -1) {
      const int d = level_;
      std::int32_t down = e.child;
      std::uint8_t* n = nullptr;
      while (down != -1) {
        ++level_;
        n = NodeLoad(level_, down);
        path_[level_].offset = -1;
        down = I32(n + 6);
      }
      path_[level_].offset = 0;
      Entry s = CopyAt(n, 0);
      const int leafDepth = level_;
      level_ = d;
      // Without a split the path down to the leaf still holds and only level_ has to go back. A
      // split has rebuilt the path by descending for S's key, so the position must be checked.
      if (!ReplaceAtCursor(s)) {
        level_ = leafDepth;
      } else if (!OnLeafCopy(s)) {
        // The one place where the engine mends the rules: an equal key
        // higher up led the descent for S astray; the old copy of S is the
        // entry after the first entry not below S's key.
        SecondAtLeast(s);
      }
    }
    // Each round removes the entry at the cursor. Rebalance returns true after a merge, with the
    // cursor on the parent's separator, which the next round removes one level up.
    for (;;) {
      std::uint8_t* n = NodeLoad(level_, path_[level_].block);
      Remove(n, path_[level_].offset);
      MarkDirty();
      if (level_ == 0) {
        // An empty root with a child left gives up a level: the child's bytes become the root. The
        // copy has to come before BlockFree, which clears the child's image.
        if (Used(n) == 0 && I32(n + 6) != -1) {
          const std::int32_t c = I32(n + 6);
          std::uint8_t* child = NodeLoad(1, c);
          std::memcpy(root_.data(), child, 1024);
          --height_;
          BlockFree(c, child);
          EmptySlotOf(child);
        }
        break;
      }
      // 507 is half of kArea; a node at least that full is left alone.
      if (Used(n) >= 507) break;
      if (!Rebalance(I32(n), Used(n))) break;
    }
    // Removal and rebalancing leave the path out of date, so the cursor is placed anew by the
    // deleted key.
    Descend(e, false);
    return 1;
  }

  int Find(const std::string& key, std::int32_t* record) {
    Entry e = Make(key, 0);
    if (!Descend(e, true)) return 0;
    *record = I32(cur_ + 10 + path_[level_].offset + 4);
    return 1;
  }

  // Leaves the cursor before the first entry of the leftmost leaf, so that Next returns the first
  // entry.
  int First() {
    level_ = 0;
    path_[0] = {0, -1};
    std::uint8_t* n = NodeLoad(0, 0);
    while (I32(n + 6) != -1) {
      ++level_;
      n = NodeLoad(level_, I32(n + 6));
      path_[level_].offset = -1;
    }
    return 1;
  }

  int Last() {
    level_ = 0;
    path_[0].block = 0;
    std::uint8_t* n = NodeLoad(0, 0);
    for (;;) {
      const int last = PosLast(n);
      if (last < 0 || I32(n + 10 + last) == -1) break;
      ++level_;
      n = NodeLoad(level_, I32(n + 10 + last));
    }
    // Past the last entry, so that Prev returns the last one.
    path_[level_].offset = Used(n);
    return 1;
  }

  // The successor is the first entry of the leftmost leaf under the current entry's child. Without
  // a child it is the next entry in the node or, at the node's end, in the nearest ancestor that
  // has one. At the end of the index it returns -2, leaves `out` alone and parks the cursor as
  // Last does.
  int Next(Entry& out) {
    std::uint8_t* n = NodeLoad(level_, path_[level_].block);
    const int p = path_[level_].offset;
    std::int32_t down = p == -1 ? I32(n + 6) : p == Used(n) ? -1 : I32(n + 10 + p);
    while (down != -1) {
      ++level_;
      n = NodeLoad(level_, down);
      path_[level_].offset = -1;
      down = I32(n + 6);
    }
    while (PosAfter(n, path_[level_].offset) == Used(n)) {
      if (level_ == 0) {
        Last();
        return -2;
      }
      --level_;
      n = NodeLoad(level_, path_[level_].block);
    }
    out = CopyAt(n, path_[level_].offset);
    return 1;
  }

  // Mirror of Next: steps back one entry, then follows last children down to a leaf. If nothing
  // lies before the cursor there, it climbs to the nearest ancestor whose offset is not -1; that
  // entry is the predecessor. At the start it returns -2 with the cursor as First leaves it.
  int Prev(Entry& out) {
    std::uint8_t* n = NodeLoad(level_, path_[level_].block);
    int p = PosBefore(n, path_[level_].offset);
    std::int32_t down = p == -1 ? I32(n + 6) : I32(n + 10 + p);
    while (down != -1) {
      ++level_;
      n = NodeLoad(level_, down);
      p = PosLast(n);
      down = p == -1 ? I32(n + 6) : I32(n + 10 + p);
    }
    if (path_[level_].offset == -1) {
      while (level_ > 0 && path_[level_].offset == -1) --level_;
      if (path_[level_].offset == -1) {
        First();
        return -2;
      }
      n = NodeLoad(level_, path_[level_].block);
    }
    out = CopyAt(n, path_[level_].offset);
    return 1;
  }

  int height() const { return height_; }

  // The cache as the model has it: the current slot, each slot's bytes and
  // its dirty flag.
  int current() const { return current_; }
  const std::array<std::uint8_t, 1024>& SlotImage(int i) const { return slots_[i].image; }
  int SlotDirty(int i) const { return slots_[i].dirty; }

  // Takes over a cache the model did not follow step by step: slot i holds
  // images[i] (a block of this file when mine[i]) with dirty[i], and
  // `current` is the current slot.  The model's dirty images that the new
  // slots no longer hold dirty reach its file first (unlogged): a cache
  // that lost them wrote them back.
  void AdoptCache(int current, const std::array<bool, 8>& mine, const std::array<int, 8>& dirty,
                  const std::array<std::array<std::uint8_t, 1024>, 8>& images) {
    for (const Slot& s : slots_) {
      if (!s.mine || !s.dirty) continue;
      bool kept = false;
      for (int i = 0; i < 8; ++i) {
        kept = kept || (mine[i] && dirty[i] && I32(images[i].data()) == I32(s.image.data()));
      }
      // "Kept" means that some new slot holds the same block and is dirty too; a clean copy does
      // not count.
      if (kept) continue;
      std::array<std::uint8_t, 1024> out = s.image;
      ZeroTail(out.data());
      std::memcpy(file.data() + I32(s.image.data()), out.data(), 1024);
    }
    for (int i = 0; i < 8; ++i) {
      slots_[i].mine = mine[i];
      slots_[i].dirty = dirty[i];
      slots_[i].image = images[i];
    }
    current_ = current;
  }

 private:
  struct Slot {
    int dirty = 0;
    bool mine = false;
    std::array<std::uint8_t, 1024> image{};
  };
  // `offset` counts bytes from the start of the entry area: -1 is before the first entry, Used(n)
  // is past the last.
  struct Step {
    std::int32_t block = 0;
    std::int32_t offset = -1;
  };

  static std::int32_t I32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static void SetI32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }
  static int Used(const std::uint8_t* n) {
    std::int16_t v;
    std::memcpy(&v, n + 4, 2);
    return v;
  }
  static void SetI16(std::uint8_t* p, int v) {
    const auto s = static_cast<std::int16_t>(v);
    std::memcpy(p, &s, 2);
  }
  static int SizeAt(const std::uint8_t* n, int p) {
    return 9 + static_cast<int>(std::strlen(reinterpret_cast<const char*>(n + 10 + p + 8)));
  }
  // The key must be at most 99 bytes, so that the zeroed array still ends it, and must hold no
  // zero byte, where strlen would stop.
  static Entry Make(const std::string& key, std::int32_t record) {
    Entry e;
    std::memcpy(e.key, key.data(), key.size());
    e.record = record;
    return e;
  }
  static Entry CopyAt(const std::uint8_t* n, int p) {
    Entry e;
    std::memcpy(&e, n + 10 + p, static_cast<std::size_t>(SizeAt(n, p)));
    return e;
  }
  static int Compare(const char* a, const char* b) {
    return std::strcmp(a, b);  // strcmp compares as unsigned char
  }
  static void InsertAt(std::uint8_t* n, int p, const Entry& e) {
    const int size = e.Size();
    std::memmove(n + 10 + p + size, n + 10 + p, static_cast<std::size_t>(Used(n) - p));
    std::memcpy(n + 10 + p, &e, static_cast<std::size_t>(size));
    SetI16(n + 4, Used(n) + size);
  }
  static void Remove(std::uint8_t* n, int p) {
    const int size = SizeAt(n, p);
    std::memmove(n + 10 + p, n + 10 + p + size, static_cast<std::size_t>(Used(n) - p - size));
    std::memset(n + 10 + Used(n) - size, 0, static_cast<std::size_t>(size));
    SetI16(n + 4, Used(n) - size);
  }
  static void Append(std::uint8_t* to, const std::uint8_t* from) {
    std::memcpy(to + 10 + Used(to), from + 10, static_cast<std::size_t>(Used(from)));
    SetI16(to + 4, Used(to) + Used(from));
  }

  void Write(std::int64_t at, const std::uint8_t* src, int count) {
    log.push_back({'w', at, count});
    if (file.size() < static_cast<std::size_t>(at + count)) {
      file.resize(static_cast<std::size_t>(at + count));
    }
    std::memcpy(file.data() + at, src, static_cast<std::size_t>(count));
  }
  // A node reaches the file with zeros past its entries.
  static void ZeroTail(std::uint8_t* n) {
    std::memset(n + 10 + Used(n), 0, static_cast<std::size_t>(kArea - Used(n)));
  }
  // Clears the tail in a copy, so the slot itself keeps its leftover bytes.
  void WriteNode(const std::uint8_t* n) {
    std::array<std::uint8_t, 1024> out;
    std::memcpy(out.data(), n, 1024);
    ZeroTail(out.data());
    Write(I32(n), out.data(), 1024);
  }
  void Read(std::int64_t at, std::uint8_t* dst, int count) {
    log.push_back({'r', at, count});
    if (dst != nullptr) std::memcpy(dst, file.data() + at, static_cast<std::size_t>(count));
  }
  void WriteHeader(bool onlyIfChanged = false) {
    std::uint8_t h[1030];
    std::memcpy(h, root_.data(), 1024);
    std::memcpy(h + 1024, &freeHead_, 4);
    std::memcpy(h + 1028, &height_, 2);
    // Compares the root before its tail is cleared, so leftover bytes past the entries are enough
    // to cause a write.
    if (onlyIfChanged && file.size() >= 1030 && std::memcmp(h, file.data(), 1030) == 0) return;
    ZeroTail(root_.data());
    std::memcpy(h, root_.data(), 1024);
    Write(0, h, 1030);
  }

  // Returns the node and makes it the current one for cur_, current_ and path_[level]. Level 0 is
  // the root whatever `offset` says. A hit moves current_ too, which decides the next victim:
  // after a hit in slot 7, a miss takes slot 0.
  std::uint8_t* NodeLoad(int level, std::int32_t offset) {
    if (level == 0) {
      cur_ = root_.data();
    } else {
      int hit = -1;
      for (int i = 0; i < 8; ++i) {
        if (slots_[i].mine && I32(slots_[i].image.data()) == offset) {
          hit = i;
          break;
        }
      }
      if (hit < 0) {
        hit = (current_ + 1) % 8;
        Slot& v = slots_[hit];
        if (v.dirty) WriteNode(v.image.data());
        v.mine = true;
        v.dirty = 0;
        Read(offset, v.image.data(), 1024);
      }
      current_ = hit;
      cur_ = slots_[hit].image.data();
    }
    path_[level].block = I32(cur_);
    return cur_;
  }
  // Marks the slot loaded last, so a node changed after another one was loaded has to be marked
  // through SlotOf instead. The root has no flag; WriteHeader compares its bytes.
  void MarkDirty() {
    if (cur_ != root_.data()) slots_[current_].dirty = 1;
  }
  Slot* SlotOf(const std::uint8_t* image) {
    for (Slot& s : slots_) {
      if (s.image.data() == image) return &s;
    }
    return nullptr;
  }
  void EmptySlotOf(std::uint8_t* image) {
    Slot* s = SlotOf(image);
    s->dirty = 0;
    s->mine = false;
    SetI32(image, -1);
  }

  int PosAfter(const std::uint8_t* n, int p) {
    const int r = p == -1 ? 0 : p < Used(n) ? p + SizeAt(n, p) : p;
    return path_[level_].offset = r;
  }
  // Entries vary in size and hold no link back, so the walk starts at 0. With entries of 12 and 15
  // bytes, p = 27 gives 12, p = 12 gives 0 and p = 0 gives -1. The result also becomes the cursor
  // offset at level_, which must already be the node's level.
  int PosBefore(const std::uint8_t* n, int p) {
    int r = -1;
    if (p > 0) {
      for (int q = 0; q < p; q += SizeAt(n, q)) r = q;
    }
    return path_[level_].offset = r;
  }
  int PosLast(const std::uint8_t* n) { return PosBefore(n, Used(n)); }

  // In each node takes the last entry not above the key, but stops at the first equal one. Returns
  // whether the key was met at any depth; with stopAtMatch the cursor stays on the topmost match,
  // otherwise it goes on to a leaf.
  bool Descend(const Entry& e, bool stopAtMatch) {
    bool met = false;
    std::int32_t offset = 0;
    for (int depth = 0;; ++depth) {
      level_ = depth;
      std::uint8_t* n = NodeLoad(depth, offset);
      int pos = -1;
      bool equal = false;
      for (int q = 0; q < Used(n); q += SizeAt(n, q)) {
        const int c = Compare(reinterpret_cast<const char*>(n + 10 + q + 8), e.key);
        if (c > 0) break;
        pos = q;
        if (c == 0) {
          equal = true;
          break;
        }
      }
      path_[level_].offset = pos;
      met = met || equal;
      if (met && stopAtMatch) break;
      offset = pos == -1 ? I32(n + 6) : I32(n + 10 + pos);
      if (offset == -1) break;
    }
    return met;
  }

  // A unique index matches by key alone, and `e` takes over the stored record. Otherwise the
  // record must match too: the search runs back to the start of the index, then forward over all
  // of it, since equal keys may lie on both sides of the first hit.
  int FindEntry(Entry& e) {
    Entry w = e;
    if (!Descend(w, true)) return 0;
    w = CopyAt(cur_, path_[level_].offset);
    if (!unique_) {
      auto same = [&] { return w.record == e.record && Compare(w.key, e.key) == 0; };
      while (!same()) {
        if (Prev(w) == -2) {
          do {
            if (Next(w) == -2) return 0;
          } while (!same());
          break;
        }
      }
    }
    std::memcpy(&e, &w, static_cast<std::size_t>(w.Size()));
    return 1;
  }

  // Reuses the head of the free list, whose first four bytes name the next free block, or else
  // returns the end of the file. The file doesn't grow here, so the block must be written before
  // the next call.
  std::int32_t BlockAlloc() {
    if (freeHead_ == -1) return static_cast<std::int32_t>(file.size());
    const std::int32_t at = freeHead_;
    std::uint8_t next[4];
    Read(at, next, 4);
    freeHead_ = I32(next);
    return at;
  }
  void BlockFree(std::int32_t at, std::uint8_t* n) {
    std::memset(n, 0, 1024);
    SetI32(n + 6, -2);
    SetI32(n, freeHead_);
    Write(at, n, 1024);
    freeHead_ = at;
  }

  // Returns the promoted entry; *right is the slot that received R.
  Entry Split(std::uint8_t* n, int p, const Entry& e, Slot** right) {
    // m is the last entry that starts below the limit. With 1000 bytes of 20-byte entries the
    // limit is 504 and m is 500.
    const int limit = Used(n) / 2 + 4;
    int m = 0;
    for (int q = 0; q < Used(n) && q < limit; q += SizeAt(n, q)) m = q;
    Entry promoted;
    int sizeM = 0;
    // If the new entry belongs exactly at m, it is promoted itself and goes into neither half.
    if (p == m) {
      promoted = e;
    } else {
      promoted = CopyAt(n, m);
      sizeM = promoted.Size();
      Remove(n, m);
    }
    // Takes the next slot without moving current_, which still names the slot loaded last.
    Slot& v = slots_[(current_ + 1) % 8];
    if (v.dirty) WriteNode(v.image.data());
    v.mine = true;
    v.dirty = 0;
    std::uint8_t* r = v.image.data();
    std::memcpy(r + 10, n + 10 + m, static_cast<std::size_t>(Used(n) - m));
    SetI32(r, BlockAlloc());
    SetI16(r + 4, Used(n) - m);
    // Keys between the promoted entry and R's first entry lie under the promoted entry's old
    // child, so that becomes R's leftmost child, and the promoted entry then points to R.
    SetI32(r + 6, promoted.child);
    SetI16(n + 4, m);
    promoted.child = I32(r);
    if (p < m) {
      InsertAt(n, p, e);
    } else if (p > m) {
      // Entry m has left the node, so its size comes off as well: p = 520, m = 500 and sizeM = 20
      // give position 0 in R.
      InsertAt(r, p - m - sizeM, e);
    }
    // Written at once: when RootGrow allocates next with an empty free list, the file must already
    // include R. In a file of 1030 bytes R goes to 1030 and the left half to 2054.
    WriteNode(r);
    *right = &v;
    return promoted;
  }

  // The root keeps its place in the header, so its remaining entries move to a new block L. L
  // reuses R's slot, as R is already in the file. The root is left with L as leftmost child and
  // the promoted entry, which leads to R.
  void RootGrow(const Entry& promoted, Slot& right) {
    for (int i = kLevels - 1; i > 0; --i) path_[i] = path_[i - 1];
    std::uint8_t* l = right.image.data();
    std::memcpy(l, root_.data(), 1024);
    SetI32(l, BlockAlloc());
    WriteNode(l);
    SetI32(root_.data() + 6, I32(l));
    SetI16(root_.data() + 4, 0);
    InsertAt(root_.data(), 0, promoted);
    ++height_;
    level_ = 0;
    path_[0].offset = 0;
  }

  // Inserts after the cursor's entry; cur_ must be the node at level_. After a split the promoted
  // entry goes into the parent behind the entry the path came down through. Returns true if a node
  // was split, with the cursor placed anew by the caller's key.
  bool InsertAtCursor(const Entry& caller) {
    Entry e = caller;
    bool split = false;
    for (;;) {
      std::uint8_t* n = cur_;
      const int p = path_[level_].offset;
      const int at = p == -1 ? 0 : p + SizeAt(n, p);
      path_[level_].offset = at;
      MarkDirty();
      if (Used(n) + e.Size() <= kArea) {
        InsertAt(n, at, e);
        break;
      }
      Slot* right = nullptr;
      e = Split(n, at, e, &right);
      split = true;
      if (level_ == 0) {
        RootGrow(e, *right);
        break;
      }
      --level_;
      NodeLoad(level_, path_[level_].block);
    }
    if (split) Descend(caller, false);
    return split;
  }

  // The new entry inherits the old one's child. Stepping the cursor back makes InsertAtCursor land
  // at p again, and a longer key may split the node.
  bool ReplaceAtCursor(Entry e) {
    std::uint8_t* n = NodeLoad(level_, path_[level_].block);
    const int p = path_[level_].offset;
    e.child = I32(n + 10 + p);
    Remove(n, p);
    PosBefore(n, p);
    return InsertAtCursor(e);
  }

  // Tops up node `a`, which uses u bytes, from the sibling on its right, or on its left if it is
  // the last child. The parent's separator moves down into it; then the two nodes merge if they
  // fit, or one entry of the sibling goes up as the new separator. Returns true only after a
  // merge.
  bool Rebalance(std::int32_t a, int u) {
    --level_;
    std::uint8_t* parent = NodeLoad(level_, path_[level_].block);
    const int c = path_[level_].offset;
    const int n = PosAfter(parent, c);
    if (n < Used(parent)) {
      if (u + SizeAt(parent, n) >= kArea) return false;
      Entry e = CopyAt(parent, n);
      const std::int32_t b = e.child;
      ++level_;
      std::uint8_t* bn = NodeLoad(level_, b);
      std::uint8_t* an = NodeLoad(level_, a);
      // With u = 500 and a 20-byte separator, a sibling of 400 bytes gives 920 and merges. One of
      // 600 gives 1120, too much, but 520 < 600 lets one entry shift. One of 510 allows neither.
      if (!(Used(bn) + u + e.Size() < kArea || u + e.Size() < Used(bn))) return false;
      e.child = I32(bn + 6);
      InsertAt(an, Used(an), e);
      MarkDirty();
      if (Used(bn) + Used(an) < kArea) {
        Append(an, bn);
        BlockFree(b, bn);
        EmptySlotOf(bn);
        --level_;
        path_[level_].offset = n;
        return true;
      }
      Entry f = CopyAt(bn, 0);
      Remove(bn, 0);
      SetI32(bn + 6, f.child);
      // `a` was loaded last, so MarkDirty would miss the sibling.
      SlotOf(bn)->dirty = 1;
      --level_;
      path_[level_].offset = n;
      ReplaceAtCursor(f);
      return false;
    }
    if (u + SizeAt(parent, c) >= kArea) return false;
    Entry e = CopyAt(parent, c);
    int before = -1;
    for (int q = 0; q < c; q += SizeAt(parent, q)) before = q;
    const std::int32_t l = before == -1 ? I32(parent + 6) : I32(parent + 10 + before);
    ++level_;
    std::uint8_t* ln = NodeLoad(level_, l);
    const int last = PosLast(ln);
    std::uint8_t* an = NodeLoad(level_, a);
    if (!(Used(ln) + u + e.Size() < kArea || u + e.Size() < Used(ln))) return false;
    SlotOf(ln)->dirty = 1;
    e.child = I32(an + 6);
    InsertAt(an, 0, e);
    if (Used(ln) + Used(an) < kArea) {
      Append(ln, an);
      BlockFree(a, an);
      EmptySlotOf(an);
      --level_;
      path_[level_].offset = c;
      return true;
    }
    Entry g = CopyAt(ln, last);
    SetI32(an + 6, g.child);
    // Dropping the last entry only shortens the used count; its bytes stay in the slot.
    SetI16(ln + 4, last);
    MarkDirty();
    --level_;
    path_[level_].offset = c;
    ReplaceAtCursor(g);
    return false;
  }

  bool OnLeafCopy(const Entry& s) {
    const int p = path_[level_].offset;
    return p >= 0 && p < Used(cur_) && I32(cur_ + 10 + p) == -1 &&
           I32(cur_ + 10 + p + 4) == s.record &&
           Compare(reinterpret_cast<const char*>(cur_ + 10 + p + 8), s.key) == 0;
  }
  // The strict comparison leaves the cursor before every entry equal to S's key, so the first Next
  // reaches the first of them and the second Next the entry after it.
  void SecondAtLeast(const Entry& s) {
    std::int32_t offset = 0;
    for (int depth = 0;; ++depth) {
      level_ = depth;
      std::uint8_t* n = NodeLoad(depth, offset);
      int pos = -1;
      for (int q = 0; q < Used(n) && Compare(reinterpret_cast<const char*>(n + 18 + q), s.key) < 0;
           q += SizeAt(n, q)) {
        pos = q;
      }
      path_[level_].offset = pos;
      offset = pos == -1 ? I32(n + 6) : I32(n + 10 + pos);
      if (offset == -1) break;
    }
    Entry f;
    Next(f);
    Next(f);
  }

  static constexpr int kLevels = 32;
  bool unique_;
  int current_;
  std::array<std::uint8_t, 1024> root_{};
  std::int32_t freeHead_ = -1;
  std::int16_t height_ = 1;
  std::array<Slot, 8> slots_{};
  std::uint8_t* cur_ = nullptr;
  int level_ = 0;
  std::array<Step, kLevels> path_{};
};

}  // namespace velm::testing
