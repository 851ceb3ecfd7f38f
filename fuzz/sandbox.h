// Sandbox: the private directory tree in which a fuzz target runs the table
// code, and the checks made after every input.
//
// The tree is <top>/db, the current directory while an input runs, and
// <top>/tmp, named by TMP for the work files of ordered SELECTs.  While an
// input runs (an Input object lives):
//  - a GuardEnv is the process Env: every path outside db and tmp is refused
//    as a file that cannot be opened or deleted, so a table name carrying a
//    path ("/etc/x", "../x") never reaches the rest of the file system;
//  - the C streams stdout and stderr point at /dev/null, so that result rows
//    and error reports cost nothing (libFuzzer and the sanitizers write to
//    their own descriptors and are not affected).
// When the input ends, the current directory is the one before, and Check()
// aborts unless the input left nothing behind: no descriptor more than
// before, no bitmap cache slot holding a file, no index block cache slot
// holding a node or a change of a closed file, no fetch under
// way, the index-use switch on, no work file in tmp and nothing in <top>
// but db and tmp.  A target whose code keeps files open across statements
// must close them all before the checks.
//
// The whole tree is removed at exit.  Because the current directory changes
// while an input runs, give libFuzzer absolute corpus and -artifact_prefix
// paths (tools/fuzz.sh does).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/run_options.h"
#include "index/index_state.h"
#include "query/query_state.h"
#include "storage/bitmap_file.h"

namespace velm::fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    // Straight to descriptor 2: the C stream stderr is /dev/null during an input.
    const std::string line = std::string("fuzz check failed: ") + what + "\n";
    (void)!::write(2, line.data(), line.size());
    std::abort();
  }
}

// Refuses every file outside the sandbox's two directories.  Names without a
// "/" lie in the current directory (db); work files lie directly in tmp.
class GuardEnv : public EnvWrapper {
 public:
  explicit GuardEnv(std::string tmpPrefix) : tmpPrefix_(std::move(tmpPrefix)) {}

  int Open(const std::string& path, unsigned flags) override {
    return Inside(path) ? EnvWrapper::Open(path, flags) : -1;
  }
  bool Remove(const std::string& path) override { return Inside(path) && EnvWrapper::Remove(path); }
  bool Exists(const std::string& path) override { return Inside(path) && EnvWrapper::Exists(path); }
  std::vector<std::string> FindFiles(const std::string& directory,
                                     const std::string& pattern) override {
    if (!directory.empty()) return {};
    return EnvWrapper::FindFiles(directory, pattern);
  }
  // The fuzzer keeps its own Ctrl-C handling.
  void InstallInterrupt(void (*)(int)) override {}
  void RestoreInterrupt() override {}

 private:
  bool Inside(std::string_view path) const {
    if (path.starts_with(tmpPrefix_)) path.remove_prefix(tmpPrefix_.size());
    return path.find('/') == std::string_view::npos;
  }
  std::string tmpPrefix_;
};

class Sandbox {
 public:
  // The one sandbox of the process, made on first use.
  static Sandbox& Get() {
    static Sandbox* sandbox = new Sandbox();
    return *sandbox;
  }

  const std::filesystem::path& db() const { return db_; }

  // Removes every file of db and tmp.
  void Clear() {
    for (const auto& dir : {db_, tmp_}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
  }

  // Writes a file of db.
  void WriteFile(const std::string& name, std::string_view bytes) {
    std::FILE* f = std::fopen((db_ / name).c_str(), "wb");
    Check(f != nullptr, "a sandbox file could not be created");
    Check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "sandbox write");
    std::fclose(f);
  }

  // The bytes of every file of db, by name.
  std::vector<std::pair<std::string, std::string>> ReadFiles() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(db_)) {
      std::string bytes;
      std::FILE* f = std::fopen(entry.path().c_str(), "rb");
      Check(f != nullptr, "a sandbox file could not be read");
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
      std::fclose(f);
      files.emplace_back(entry.path().filename().string(), std::move(bytes));
    }
    return files;
  }

  // While it lives, the input runs inside the sandbox (see the file comment).
  class Input {
   public:
    explicit Input(Sandbox& s) : sandbox_(s), env_(s.tmpPrefix_), scopedEnv_(&env_) {
      descriptors_ = OpenDescriptors();
      Check(::chdir(s.db_.c_str()) == 0, "chdir into the sandbox");
      savedOut_ = stdout;
      savedErr_ = stderr;
      stdout = s.devNull_;
      stderr = s.devNull_;
    }
    ~Input() {
      std::fflush(stdout);
      stdout = savedOut_;
      stderr = savedErr_;
      Check(::chdir(sandbox_.outside_.c_str()) == 0, "chdir out of the sandbox");
      sandbox_.CheckLeftNothing(descriptors_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

   private:
    Sandbox& sandbox_;
    GuardEnv env_;
    ScopedEnv scopedEnv_;
    std::size_t descriptors_ = 0;
    std::FILE* savedOut_ = nullptr;
    std::FILE* savedErr_ = nullptr;
  };

 private:
  Sandbox() {
    outside_ = std::filesystem::current_path();
    std::string top = (std::filesystem::temp_directory_path() / "velm-fuzz-XXXXXX").string();
    Check(::mkdtemp(top.data()) != nullptr, "mkdtemp");
    top_ = top;
    db_ = top_ / "db";
    tmp_ = top_ / "tmp";
    std::filesystem::create_directory(db_);
    std::filesystem::create_directory(tmp_);
    tmpPrefix_ = tmp_.string() + "/";
    RunOptions options = Options();
    options.tmpDirectory = tmp_.string();
    SetRunOptions(options);
    devNull_ = std::fopen("/dev/null", "w");
    Check(devNull_ != nullptr, "open /dev/null");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Get().top_, ignored);
    });
  }

  static std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  }

  void CheckLeftNothing(std::size_t descriptorsBefore) const {
    Check(OpenDescriptors() == descriptorsBefore, "a file descriptor was left open");
    Check(TheBitmapFiles().count() == 0, "a bitmap is still loaded for a closed file");
    // A closed index file's slots may keep its descriptor number, but no
    // node image (self -1), no block lent by the mirror and nothing left to
    // write.
    for (const CacheSlot& slot : IndexLayer().cache.slots) {
      Check(slot.dirty == 0 && slot.lentNode == nullptr &&
                (slot.descriptor == -1 || slot.image().self() == kNoBlock),
            "an index block cache slot still holds a node of a closed file");
    }
    Check(QueryEngine().fetch.rdb == nullptr, "a fetch is still under way");
    Check(!QueryEngine().indexUseOff, "index use left switched off");
    Check(std::filesystem::is_empty(tmp_), "a work file was left in TMP");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(top_)) {
      names.insert(entry.path().filename().string());
    }
    Check(names == std::set<std::string>{"db", "tmp"}, "a file was made outside the sandbox");
  }

  std::filesystem::path outside_;
  std::filesystem::path top_;
  std::filesystem::path db_;
  std::filesystem::path tmp_;
  std::string tmpPrefix_;
  std::FILE* devNull_ = nullptr;
};

}  // namespace velm::fuzz
