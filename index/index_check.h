// IndexChecker: a structural check of an index file's bytes, written
// independently of the B-tree engine: it walks the bytes of a whole file as
// they lie on disk, never through the engine's caches or its code.
//
// It checks: the file length is the header plus whole blocks; every node's
// `used` lies within the entry area and its entries parse exactly to `used`
// with keys of at most 99 bytes; each block's `self` is its own offset; every
// leaf lies at the depth the height gives; inner entries and `leftmost` lead
// to children, leaf ones are -1; keys ascend in key order (strictly in a
// unique index); the free chain is well formed, each free block marked -2;
// every block is either in the tree or in the free chain, never both or
// neither; and no stale bytes are left: every node holds zeros past its
// entries, every free block zeros but for its next offset and its mark.
//
// Used by the debug checks after each changing statement (debug and
// sanitizer builds) and by the tests.  Its cost grows with the file: a
// std::set of blocks and a copy of every entry.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velm {

struct IndexCheckReport {
  std::string error;  // empty when the file is sound
  int height = 0;
  std::int32_t freeHead = -1;
  std::vector<std::int32_t> freeChain;                        // offsets, head first
  std::vector<std::pair<std::string, std::int32_t>> entries;  // in key order
  std::size_t blocks = 0;                                     // node blocks after the header
};

class IndexChecker {
 public:
  IndexChecker(std::vector<std::uint8_t> bytes, bool unique)
      : bytes_(std::move(bytes)), unique_(unique) {}

  IndexCheckReport Run() {
    if (bytes_.size() < 1030 || (bytes_.size() - 1030) % 1024 != 0) {
      return Fail("file length " + std::to_string(bytes_.size()) + " is not 1030 + 1024k");
    }
    report_.blocks = (bytes_.size() - 1030) / 1024;
    report_.freeHead = I32(1024);
    report_.height = I16(1028);
    if (report_.height < 1) return Fail("height below 1");
    Node(0, 0, true);
    if (!report_.error.empty()) return report_;
    // Free chain.
    std::set<std::int32_t> free;
    for (std::int32_t at = report_.freeHead; at != -1;) {
      if (!ValidBlock(at)) return Fail("free chain reaches a bad offset " + std::to_string(at));
      if (!free.insert(at).second) return Fail("free chain loops at " + std::to_string(at));
      if (tree_.count(at)) return Fail("block " + std::to_string(at) + " is free and in the tree");
      if (I32(static_cast<std::size_t>(at) + 6) != -2) return Fail("free block without mark -2");
      const std::size_t base = static_cast<std::size_t>(at);
      if (!Zero(base + 4, base + 6) || !Zero(base + 10, base + 1024)) {
        return Fail("free block " + std::to_string(at) + " holds stale bytes");
      }
      report_.freeChain.push_back(at);
      at = I32(static_cast<std::size_t>(at));
    }
    if (tree_.size() + free.size() != report_.blocks) {
      return Fail("blocks neither in the tree nor free: " +
                  std::to_string(report_.blocks - tree_.size() - free.size()));
    }
    return report_;
  }

 private:
  IndexCheckReport Fail(const std::string& why) {
    if (report_.error.empty()) report_.error = why;
    return report_;
  }

  std::int32_t I32(std::size_t at) const {
    std::int32_t v;
    std::memcpy(&v, bytes_.data() + at, 4);
    return v;
  }
  std::int16_t I16(std::size_t at) const {
    std::int16_t v;
    std::memcpy(&v, bytes_.data() + at, 2);
    return v;
  }
  bool Zero(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return true;
  }
  bool ValidBlock(std::int32_t at) const {
    return at >= 1030 && (at - 1030) % 1024 == 0 &&
           static_cast<std::size_t>(at) + 1024 <= bytes_.size();
  }

  // Visits the node whose bytes start at `base` (0 for the root).
  void Node(std::size_t base, int depth, bool isRoot) {
    if (!report_.error.empty()) return;
    if (depth >= report_.height) {
      Fail("a node lies below the height");
      return;
    }
    const int used = I16(base + 4);
    const std::int32_t leftmost = I32(base + 6);
    const bool leaf = depth == report_.height - 1;
    if (used < 0 || used > 1014) {
      Fail("used " + std::to_string(used) + " out of bounds");
      return;
    }
    if (!isRoot && I32(base) != static_cast<std::int32_t>(base)) {
      Fail("self of block " + std::to_string(base) + " is " + std::to_string(I32(base)));
      return;
    }
    if (leaf != (leftmost == -1)) {
      Fail("leftmost " + std::to_string(leftmost) + " at depth " + std::to_string(depth));
      return;
    }
    struct Parsed {
      std::int32_t child;
      std::int32_t record;
      std::string key;
    };
    std::vector<Parsed> parsed;
    std::size_t p = 0;
    while (p < static_cast<std::size_t>(used)) {
      if (p + 9 > static_cast<std::size_t>(used)) {
        Fail("an entry runs past used");
        return;
      }
      const std::size_t keyAt = base + 10 + p + 8;
      std::size_t k = 0;
      while (p + 8 + k < static_cast<std::size_t>(used) && bytes_[keyAt + k] != 0) ++k;
      if (p + 8 + k >= static_cast<std::size_t>(used)) {
        Fail("a key has no terminator within used");
        return;
      }
      if (k > 99) {
        Fail("a key of " + std::to_string(k) + " bytes");
        return;
      }
      parsed.push_back({I32(base + 10 + p), I32(base + 10 + p + 4),
                        std::string(reinterpret_cast<const char*>(&bytes_[keyAt]), k)});
      p += 9 + k;
    }
    if (!Zero(base + 10 + static_cast<std::size_t>(used), base + 1024)) {
      Fail("node " + std::to_string(base) + " holds stale bytes past its entries");
      return;
    }
    if (!leaf && parsed.empty() && !isRoot) {
      Fail("an inner node without entries");
      return;
    }
    auto child = [&](std::int32_t at) {
      if (!ValidBlock(at)) {
        Fail("child offset " + std::to_string(at) + " is not a block");
        return;
      }
      if (!tree_.insert(at).second) {
        Fail("block " + std::to_string(at) + " is reached twice");
        return;
      }
      Node(static_cast<std::size_t>(at), depth + 1, false);
    };
    if (!leaf) child(leftmost);
    for (const Parsed& e : parsed) {
      if (leaf != (e.child == -1)) {
        Fail("entry child " + std::to_string(e.child) + " at depth " + std::to_string(depth));
        return;
      }
      Visit(e.key, e.record);
      if (!leaf) child(e.child);
      if (!report_.error.empty()) return;
    }
  }

  void Visit(const std::string& key, std::int32_t record) {
    if (!report_.entries.empty()) {
      const std::string& prev = report_.entries.back().first;
      // std::string compares chars as unsigned via char_traits<char>::compare.
      const int c = prev.compare(key);
      if (c > 0 || (unique_ && c == 0)) {
        Fail("keys out of order at entry " + std::to_string(report_.entries.size()));
        return;
      }
    }
    report_.entries.emplace_back(key, record);
  }

  std::vector<std::uint8_t> bytes_;
  bool unique_;
  IndexCheckReport report_;
  std::set<std::int32_t> tree_;
};

}  // namespace velm
