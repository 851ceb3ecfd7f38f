// BufferedEnv: an Env for a bulk job that writes one new file from the
// contents of another.  It wraps the Env in force and changes only how the
// bytes travel, never which bytes a file ends up with:
//  - the held file (named with HoldNewFile, opened afterwards with
//    kOpenTruncate) lives in memory from its Open to its Close, and every
//    read, write, seek and length of it is served there; Close writes the
//    whole image in large transfers and then closes the descriptor;
//  - the read-ahead file (named with ReadAhead) is read in large chunks,
//    and a positioned read that falls inside the last chunk is served from
//    it; any write to that file drops the chunk, so reads always see the
//    file's present bytes.
// A write that cannot be held (no memory for a larger image) writes the
// image out and lets the file continue unheld; a missing chunk buffer makes
// reads go to the file.  A failed final write makes Close report -1 (the
// descriptor is closed all the same).
//
// REQUIRES: the held file is closed, or this object is destroyed, before the
// descriptor is closed behind its back; single-threaded use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/env.h"
#include "common/page_alloc.h"

namespace velm {

class BufferedEnv : public EnvWrapper {
 public:
  explicit BufferedEnv(Env* target) : EnvWrapper(target) {}
  // Writes out a held file that was never closed through this object.
  ~BufferedEnv() override;
  BufferedEnv(const BufferedEnv&) = delete;
  BufferedEnv& operator=(const BufferedEnv&) = delete;

  // The next Open of exactly `path` with kOpenTruncate is held in memory.
  // `expectedBytes` is a guess at the file's final length: the image takes
  // that room at once (when it can be had), so that it need not grow and be
  // copied again and again; pages of it never written are never touched.
  void HoldNewFile(std::string path, std::int64_t expectedBytes = 0) {
    holdPath_ = std::move(path);
    holdExpected_ = expectedBytes;
  }
  // Positioned reads of `fd` go through a read-ahead chunk.
  void ReadAhead(int fd) { ahead_.fd = fd; }

  int Open(const std::string& path, unsigned flags) override;
  std::int64_t Read(int fd, std::span<std::byte> buf) override;
  std::int64_t Write(int fd, std::span<const std::byte> buf) override;
  std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) override;
  std::int64_t ReadAt(int fd, std::int64_t offset, std::span<std::byte> buf) override;
  std::int64_t WriteAt(int fd, std::int64_t offset, std::span<const std::byte> buf) override;
  std::int64_t Length(int fd) override;
  int Close(int fd) override;
  // The held file, from its Open until it is written out.
  bool HoldsInMemory(int fd) const override;

 private:
  struct Held {
    int fd = -1;
    std::int64_t expected = 0;  // room to take at the first growth
    PageBlock image;
    std::int64_t length = 0;
    std::int64_t position = 0;
  };
  struct Ahead {
    int fd = -1;
    PageBlock chunk;
    std::int64_t start = 0;
    std::int64_t count = 0;
  };

  // Writes the image to the descriptor and stops holding it.  False when a
  // transfer fell short.
  bool Release();
  std::int64_t HeldWrite(std::span<const std::byte> buf);

  std::string holdPath_;
  std::int64_t holdExpected_ = 0;
  Held held_;
  Ahead ahead_;
};

}  // namespace velm
