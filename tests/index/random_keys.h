// Random key pools for the randomized B-tree tests.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace velm::testing {

// `count` keys of `minKey` to `maxKey` bytes: two leading letters from a-d
// spread them over the tree (and make many share prefixes), the rest are
// arbitrary non-zero bytes.  Equal keys may occur.
inline std::vector<std::string> RandomKeyPool(std::mt19937& rng, int minKey, int maxKey,
                                              int count) {
  std::vector<std::string> pool;
  std::uniform_int_distribution<int> len(minKey, maxKey);
  std::uniform_int_distribution<int> byte(1, 255);
  for (int i = 0; i < count; ++i) {
    std::string k(static_cast<std::size_t>(len(rng)), '\0');
    for (std::size_t j = 0; j < k.size(); ++j) {
      k[j] = static_cast<char>(j < 2 ? 'a' + rng() % 4 : byte(rng));
    }
    pool.push_back(k);
  }
  return pool;
}

}  // namespace velm::testing
