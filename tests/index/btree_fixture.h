// A small fixture for B-tree tests: one IndexFile in a fresh directory, and
// wrappers that run each engine call as an entry point would, failing the
// test on any I/O failure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_file.h"
#include "tests/index/tree_checker.h"
#include "tests/support/test_env.h"

namespace velm::testing {

inline IndexEntry MakeEntry(const std::string& key, std::int32_t record) {
  IndexEntry e;
  e.SetKey(key);
  e.recordNumber = record;
  return e;
}

class BtreeFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "t.ix0";

  void Create(bool unique) {
    unique_ = unique;
    file_ = std::make_unique<IndexFile>();
    ASSERT_EQ(RunIndexStep([&] { IndexFileCreate(kPath, *file_, unique ? 0 : 1); }), 0);
  }
  void Close() {
    ASSERT_EQ(RunIndexStep([&] { IndexFileClose(*file_); }), 0);
    file_.reset();
  }
  void Reopen() {
    file_ = std::make_unique<IndexFile>();
    ASSERT_EQ(RunIndexStep([&] { IndexFileOpen(kPath, *file_, unique_ ? 0 : 1); }), 0);
  }
  // Closes, checks the file's structure, and opens it again.
  TreeReport CloseCheckReopen() {
    Close();
    TreeReport report = CheckIndexFile(kPath, unique_);
    EXPECT_EQ(report.error, "");
    Reopen();
    return report;
  }

  // Runs one engine operation; returns its result.
  template <class Op>
  int Run(Op op) {
    int result = 0;
    EXPECT_EQ(RunIndexStep([&] { result = op(); }), 0);
    return result;
  }
  int Insert(const std::string& key, std::int32_t record) {
    IndexEntry e = MakeEntry(key, record);
    return Run([&] { return BtreeInsert(e, *file_); });
  }
  int Delete(const std::string& key, std::int32_t record) {
    IndexEntry e = MakeEntry(key, record);
    return Run([&] { return BtreeDelete(e, *file_); });
  }
  // All entries, stepping forward (or backward) through the index.
  std::vector<std::pair<std::string, std::int32_t>> Walk(bool backward = false) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    IndexEntry e;
    Run([&] { return backward ? BtreeLast(*file_) : BtreeFirst(*file_); });
    while (Run([&] { return backward ? BtreePrev(e, *file_) : BtreeNext(e, *file_); }) == 1) {
      out.emplace_back(std::string(e.Key()), e.recordNumber);
    }
    return out;
  }

  ScopedTempDir dir_;
  std::unique_ptr<IndexFile> file_;
  bool unique_ = true;
};

}  // namespace velm::testing
