// The work store of a sorted query and its work files: memory up to 991232
// bytes, a spill file in TMP beyond, created at the first byte beyond memory
// and deleted at close; and every failure code it can give.
#include "query/work_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/page_alloc.h"
#include "query/work_file.h"
#include "tests/support/scoped_tmp.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

namespace fs = std::filesystem;

// Sets TMP (or unsets it, for nullopt) for the lifetime of the object.
using testing::ScopedTmp;

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// Record n of length `length`: its number spelled into the bytes.
std::vector<std::byte> RecordOf(std::int64_t n, std::size_t length) {
  std::vector<std::byte> r(length);
  for (std::size_t i = 0; i < length; ++i) r[i] = std::byte((n * 31 + i * 7 + (n >> 8)) & 0xFF);
  return r;
}

constexpr std::int64_t kCapacity = 991232;

TEST(WorkFile, DirectoryFromTmp) {
  struct Case {
    std::optional<std::string> tmp;
    std::string directory;
  } cases[] = {
      {std::nullopt, ""},         {"", ""},          {"/var/tmp", "/var/tmp/"},
      {"/var/tmp/", "/var/tmp/"}, {"work", "work/"}, {"/", "/"},
  };
  for (const Case& c : cases) {
    ScopedTmp tmp(c.tmp);
    EXPECT_EQ(WorkFileDirectory(), c.directory) << c.tmp.value_or("(unset)");
  }
}

TEST(WorkFile, CreatedExclusivelyWithOwnerOnlyMode) {
  testing::ScopedTempDir dir;
  fs::create_directory("w");
  WorkFile f = CreateWorkFile("w/");
  ASSERT_EQ(f.result, WorkFileResult::kCreated);
  ASSERT_TRUE(f.file.is_open());
  EXPECT_EQ(f.name.size(), std::string("w/stXXXXXX").size());
  EXPECT_EQ(f.name.rfind("w/st", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(f.name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // In the current directory when the directory text is empty.
  WorkFile here = CreateWorkFile("");
  ASSERT_EQ(here.result, WorkFileResult::kCreated);
  EXPECT_EQ(here.name.rfind("st", 0), 0u);
  EXPECT_TRUE(fs::exists(here.name));
}

// Offers names from a list, as a unique-name service racing with another
// program would: the name it offers may exist by the time it is created.
class ScriptedNames : public EnvWrapper {
 public:
  std::vector<std::string> names;
  bool UniqueName(std::string* name) override {
    if (names.empty()) return false;
    *name = name->substr(0, name->size() - 6) + names.front();
    names.erase(names.begin());
    return true;
  }
};

TEST(WorkFile, NameTakenMeanwhileIsReplacedAndFailuresAreTold) {
  testing::ScopedTempDir dir;
  testing::WriteFileBytes("staaaaaa", {'x'});
  ScriptedNames env;
  ScopedEnv scoped(&env);

  env.names = {"aaaaaa", "bbbbbb"};
  WorkFile f = CreateWorkFile("");
  ASSERT_EQ(f.result, WorkFileResult::kCreated);
  EXPECT_EQ(f.name, "stbbbbbb");
  EXPECT_EQ(testing::ReadFileBytes("staaaaaa"), std::vector<std::uint8_t>{'x'});  // untouched

  env.names = {};
  f = CreateWorkFile("");
  EXPECT_EQ(f.result, WorkFileResult::kNoName);
  EXPECT_EQ(f.name, "stXXXXXX");
  EXPECT_FALSE(f.file.is_open());

  env.names = {"cccccc"};
  f = CreateWorkFile("missing/");
  EXPECT_EQ(f.result, WorkFileResult::kNotCreated);
  EXPECT_EQ(f.name, "missing/stcccccc");
}

class SeekFails : public EnvWrapper {
 public:
  bool fail = false;
  std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) override {
    return fail ? -1 : EnvWrapper::Seek(fd, offset, from);
  }
};

class ReadShort : public EnvWrapper {
 public:
  bool fail = false;
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    if (fail && buf.size() > 1) buf = buf.first(buf.size() - 1);
    return EnvWrapper::Read(fd, buf);
  }
};

TEST(WorkStore, SpillsBeyondMemoryAndDeletesTheFile) {
  testing::ScopedTempDir dir;
  fs::create_directory("tmp");
  ScopedTmp tmp("tmp");
  // Seven-byte records: record 141604 starts at 991228 and runs across the
  // end of memory.
  constexpr std::size_t kLength = 7;
  constexpr std::int64_t kStraddling = kCapacity / kLength;
  constexpr std::int64_t kCount = 200000;
  {
    WorkStore store;
    ASSERT_EQ(store.Open(kLength), 0);
    for (std::int64_t n = 0; n < kCount; ++n) {
      if (n == kStraddling) {
        EXPECT_FALSE(store.spillCreated());
        EXPECT_TRUE(FilesIn("tmp").empty());
      }
      ASSERT_EQ(store.Write(n, RecordOf(n, kLength)), 0) << n;
      if (n == kStraddling) {
        EXPECT_TRUE(store.spillCreated());
      }
    }
    EXPECT_EQ(store.recordCount(), kCount);
    ASSERT_EQ(FilesIn("tmp").size(), 1u);
    EXPECT_EQ("tmp/" + FilesIn("tmp")[0], store.spillName());
    struct stat st;
    ASSERT_EQ(::stat(store.spillName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<std::byte> buf(kLength);
    for (std::int64_t n :
         {std::int64_t{0}, kStraddling - 1, kStraddling, kStraddling + 1, kCount - 1}) {
      ASSERT_EQ(store.Read(n, buf), 0);
      EXPECT_EQ(buf, RecordOf(n, kLength)) << n;
    }
    std::vector<std::byte> all(kCount * kLength);
    ASSERT_EQ(store.ReadRun(0, kCount, all), 0);
    for (std::int64_t n = 0; n < kCount; n += 997) {
      EXPECT_TRUE(std::equal(all.begin() + n * kLength, all.begin() + (n + 1) * kLength,
                             RecordOf(n, kLength).begin()))
          << n;
    }
    EXPECT_TRUE(std::equal(all.begin() + kStraddling * kLength,
                           all.begin() + (kStraddling + 1) * kLength,
                           RecordOf(kStraddling, kLength).begin()));

    // Overwrites, comparisons and exchanges across the boundary.
    ASSERT_EQ(store.Write(kStraddling, RecordOf(-5, kLength)), 0);
    ASSERT_EQ(store.Read(kStraddling, buf), 0);
    EXPECT_EQ(buf, RecordOf(-5, kLength));
    EXPECT_EQ(store.Swap(3, kStraddling), 0);
    ASSERT_EQ(store.Read(3, buf), 0);
    EXPECT_EQ(buf, RecordOf(-5, kLength));
    ASSERT_EQ(store.Read(kStraddling, buf), 0);
    EXPECT_EQ(buf, RecordOf(3, kLength));
    EXPECT_EQ(store.Compare(3, 3, 0, kLength), 0);
    ASSERT_EQ(store.Write(kCount - 1, RecordOf(-1, kLength)), 0);
    ASSERT_EQ(store.Write(kCount - 2, RecordOf(-2, kLength)), 0);
    // -1 and -2 differ first in byte 0: 0xE1 + ... versus 0xC2 + ...
    EXPECT_EQ(store.Compare(kCount - 1, kCount - 2, 0, 1),
              RecordOf(-1, kLength)[0] > RecordOf(-2, kLength)[0] ? 1 : -1);
    EXPECT_EQ(store.Compare(kCount - 2, kCount - 1, 0, 1),
              RecordOf(-1, kLength)[0] > RecordOf(-2, kLength)[0] ? -1 : 1);
    EXPECT_EQ(store.Compare(kCount - 2, kCount - 1, 1, 0), 0);
  }
  EXPECT_TRUE(FilesIn("tmp").empty());
}

TEST(WorkStore, SpillCopyServesReadsUntilTheFileIsWritten) {
  testing::ScopedTempDir dir;
  ReadShort env;
  ScopedEnv scoped(&env);
  WorkStore store;
  ASSERT_EQ(store.Open(100), 0);
  const std::int64_t count = kCapacity / 100 + 3000;
  for (std::int64_t n = 0; n < count; ++n) ASSERT_EQ(store.Write(n, RecordOf(n, 100)), 0);
  EXPECT_EQ(store.CacheSpill(100), 0);  // too large for that limit: no copy
  env.fail = true;
  std::vector<std::byte> buf(100);
  EXPECT_EQ(store.Read(count - 1, buf), 202);
  env.fail = false;
  ASSERT_EQ(store.CacheSpill(1 << 20), 0);
  env.fail = true;  // reads from the file would now come short
  for (std::int64_t n : {kCapacity / 100, count - 1}) {
    ASSERT_EQ(store.Read(n, buf), 0);
    EXPECT_EQ(buf, RecordOf(n, 100));
  }
  env.fail = false;
  ASSERT_EQ(store.Write(count - 1, RecordOf(-1, 100)), 0);
  ASSERT_EQ(store.Read(count - 1, buf), 0);
  EXPECT_EQ(buf, RecordOf(-1, 100));
}

TEST(WorkStore, MemoryExactlyFullMakesNoSpillFile) {
  testing::ScopedTempDir dir;
  ScopedTmp tmp(std::nullopt);
  WorkStore store;
  ASSERT_EQ(store.Open(64), 0);
  for (std::int64_t n = 0; n < kCapacity / 64; ++n) ASSERT_EQ(store.Write(n, RecordOf(n, 64)), 0);
  EXPECT_FALSE(store.spillCreated());
  EXPECT_TRUE(FilesIn(".").empty());
  // One more byte beyond memory creates it, in the current directory.
  ASSERT_EQ(store.Write(kCapacity / 64, RecordOf(1, 64)), 0);
  ASSERT_EQ(FilesIn(".").size(), 1u);
  EXPECT_EQ(FilesIn(".")[0], store.spillName());
  store.Close();
  EXPECT_TRUE(FilesIn(".").empty());
}

TEST(WorkStore, RecordNumbersBeyondTheRecordsGive4) {
  testing::ScopedTempDir dir;
  WorkStore store;
  ASSERT_EQ(store.Open(3), 0);
  std::vector<std::byte> buf(3);
  EXPECT_EQ(store.Read(0, buf), 4);
  EXPECT_EQ(store.Write(1, RecordOf(0, 3)), 4);
  ASSERT_EQ(store.Write(0, RecordOf(0, 3)), 0);
  EXPECT_EQ(store.Read(1, buf), 4);
  EXPECT_EQ(store.Compare(0, 1, 0, 3), 99);
  EXPECT_EQ(store.Swap(0, 1), 4);
}

TEST(WorkStore, OpenFailures) {
  testing::ScopedTempDir dir;
  // Memory: each allocation of the open in turn.
  for (long k = 1;; ++k) {
    WorkStore store;
    AllocFailureSwitch::Arm(k);
    Status s = store.Open(10);
    AllocFailureSwitch::Disarm();
    if (s == 0) {
      EXPECT_GT(k, 2);
      break;
    }
    EXPECT_EQ(s, 2) << k;
  }
  ScriptedNames noNames;
  ScopedEnv scoped(&noNames);
  WorkStore store;
  EXPECT_EQ(store.Open(10), 99);
}

// Fills a store of 100-byte records until records lie in the spill file.
Status FillPastMemory(WorkStore& store, std::int64_t records) {
  for (std::int64_t n = 0; n < records; ++n) {
    if (Status s = store.Write(n, RecordOf(n, 100)); s != 0) return s;
  }
  return 0;
}

constexpr std::int64_t kPastMemory = kCapacity / 100 + 5000;  // 500,000 bytes spilled

TEST(WorkStore, SpillFileFailures) {
  testing::ScopedTempDir dir;
  ScopedTmp tmp(std::nullopt);
  std::vector<std::byte> buf(100);
  {
    // 1: the spill file cannot be created (here: TMP names no directory).
    ScopedTmp missing("no/such/dir");
    WorkStore store;
    ASSERT_EQ(store.Open(100), 0);
    EXPECT_EQ(FillPastMemory(store, kPastMemory), 1);
    EXPECT_EQ(store.recordCount(), kCapacity / 100);
  }
  {
    // 201: a short write to the spill file; the file is still deleted.
    testing::FaultEnv env;
    ScopedEnv scoped(&env);
    env.writeLimit = 1000;
    WorkStore store;
    ASSERT_EQ(store.Open(100), 0);
    Status s = FillPastMemory(store, kPastMemory);
    if (s == 0) s = store.Read(kPastMemory - 1, buf);  // writes the gathered appends
    EXPECT_EQ(s, 201);
    store.Close();
    EXPECT_TRUE(FilesIn(".").empty());
  }
  {
    // 99: the spill file cannot be positioned, for writing and for reading.
    SeekFails env;
    ScopedEnv scoped(&env);
    WorkStore store;
    ASSERT_EQ(store.Open(100), 0);
    ASSERT_EQ(FillPastMemory(store, kPastMemory), 0);
    env.fail = true;
    EXPECT_EQ(store.Read(kPastMemory - 1, buf), 99);
    EXPECT_EQ(store.Write(kPastMemory - 1, buf), 99);
    EXPECT_EQ(store.Compare(0, kPastMemory - 1, 0, 100), 99);
    EXPECT_EQ(store.Read(0, buf), 0);  // memory is unaffected
  }
  {
    // 202: a short read from the spill file; Compare gives 99, Swap 202.
    ReadShort env;
    ScopedEnv scoped(&env);
    WorkStore store;
    ASSERT_EQ(store.Open(100), 0);
    ASSERT_EQ(FillPastMemory(store, kPastMemory), 0);
    env.fail = true;
    EXPECT_EQ(store.Read(kPastMemory - 1, buf), 202);
    EXPECT_EQ(store.Compare(0, kPastMemory - 1, 0, 100), 99);
    EXPECT_EQ(store.Swap(kPastMemory - 1, 0), 202);
  }
  EXPECT_TRUE(FilesIn(".").empty());
}

}  // namespace
}  // namespace velm
