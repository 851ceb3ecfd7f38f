// The index file checker for tests: the engine-independent IndexChecker
// (index/index_check.h) and a reader of whole files.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "index/index_check.h"
#include "tests/support/test_env.h"

namespace velm::testing {

using TreeReport = velm::IndexCheckReport;
using TreeChecker = velm::IndexChecker;

// Reads a whole file in one transfer (index files of tests run to megabytes).
inline std::vector<std::uint8_t> ReadIndexFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline TreeReport CheckIndexFile(const std::string& path, bool unique) {
  return TreeChecker(ReadIndexFileBytes(path), unique).Run();
}

}  // namespace velm::testing
