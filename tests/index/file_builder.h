// Writes index files node by node, so that tests can start from trees of an
// exact shape (deep ones, or ones whose nodes sit right at a threshold).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace velm::testing {

struct BuiltEntry {
  std::string key;
  std::int32_t record = 0;
  std::int32_t child = -1;
};

class IndexFileBuilder {
 public:
  // Appends a node block; returns its offset.
  std::int32_t AddNode(std::int32_t leftmost, const std::vector<BuiltEntry>& entries) {
    const auto offset = static_cast<std::int32_t>(1030 + 1024 * blocks_.size());
    blocks_.push_back(NodeBytes(offset, leftmost, entries));
    return offset;
  }

  // Writes the header (with this root) and every block added.
  void Write(const std::string& path, std::int32_t rootLeftmost,
             const std::vector<BuiltEntry>& rootEntries, std::int16_t height) const {
    std::vector<std::uint8_t> bytes = NodeBytes(0, rootLeftmost, rootEntries);
    const std::int32_t freeHead = -1;
    bytes.resize(1030);
    std::memcpy(&bytes[1024], &freeHead, 4);
    std::memcpy(&bytes[1028], &height, 2);
    for (const auto& b : blocks_) bytes.insert(bytes.end(), b.begin(), b.end());
    WriteFileBytes(path, bytes);
  }

 private:
  static std::vector<std::uint8_t> NodeBytes(std::int32_t self, std::int32_t leftmost,
                                             const std::vector<BuiltEntry>& entries) {
    std::vector<std::uint8_t> node(1024);
    std::size_t p = 10;
    for (const BuiltEntry& e : entries) {
      std::memcpy(&node[p], &e.child, 4);
      std::memcpy(&node[p + 4], &e.record, 4);
      std::memcpy(&node[p + 8], e.key.data(), e.key.size());
      p += 9 + e.key.size();  // the terminator is already zero
    }
    const auto used = static_cast<std::int16_t>(p - 10);
    std::memcpy(&node[0], &self, 4);
    std::memcpy(&node[4], &used, 2);
    std::memcpy(&node[6], &leftmost, 4);
    return node;
  }

  std::vector<std::vector<std::uint8_t>> blocks_;
};

}  // namespace velm::testing
