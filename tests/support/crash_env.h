// CrashEnv: a power loss at a chosen moment, for the files of the current
// directory.
//
// Every write reaches the real files at once, as the system's page cache
// takes it; what would survive a power loss is kept beside them: a file's
// durable image is what it held when the Env was made, and becomes its
// whole content at each Sync, and takes the synced bytes at each SyncMapped.
// The operations that change or persist a file -- Write (every positioned
// write goes through it), Truncate, Sync, SyncMapped -- are counted from 1;
// the one numbered `crashAt` does not happen: the power fails just before
// it.  What the disk holds then depends on which files the system had
// written back on its own (it may write dirty pages back at any moment):
// Image gives the directory with the files `writtenBack` names as the page
// cache held them at the crash, every other file as its durable image.
// From then on every such operation fails, so that the program ends the
// statement without touching the files again.  CrashNow makes the crash
// happen after the last operation instead.  The syncs are not passed on to the
// system: the durable images are all that matters here.
//
// REQUIRES: the program's files are in the current directory, and none is
// made or removed while the Env is in force.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/env.h"

namespace velm::testing {

using DirectoryImage = std::map<std::string, std::vector<std::uint8_t>>;

// Every regular file of the current directory, by name.
DirectoryImage TakeDirectoryImage();
// Makes the current directory hold exactly `image`.
void PutDirectoryImage(const DirectoryImage& image);

class CrashEnv : public EnvWrapper {
 public:
  explicit CrashEnv(long crashAt);

  // The operations counted so far (the one that crashed included).
  [[nodiscard]] long events() const { return events_; }
  [[nodiscard]] bool crashed() const { return crashed_; }
  // The power fails now, unless it failed already.
  void CrashNow();
  // The directory after the crash.  REQUIRES: crashed().
  [[nodiscard]] DirectoryImage Image(
      const std::function<bool(const std::string& name)>& writtenBack) const;

  std::int64_t Write(int fd, std::span<const std::byte> buf) override;
  bool Truncate(int fd, std::int64_t length) override;
  bool Sync(int fd) override;
  bool SyncMapped(int fd, std::byte* map, std::size_t offset, std::size_t length) override;

 private:
  // Counts an operation; false when it must not happen (the crash, or after).
  bool Happens();

  long crashAt_;
  long events_ = 0;
  bool crashed_ = false;
  DirectoryImage durable_;
  DirectoryImage durableAtCrash_;
  DirectoryImage pageCacheAtCrash_;
};

}  // namespace velm::testing
