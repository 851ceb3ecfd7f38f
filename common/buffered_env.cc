/*
 * Routes each file call by its descriptor: the held one is served from a memory image, the
 * read-ahead one partly from a chunk, and other descriptors go to the wrapped Env. Open turns a
 * pending hold request into held state, HeldWrite grows the image, and Release writes it out and
 * ends the hold. Close, the destructor and a failed growth all end in Release, after which the
 * same descriptor takes the ordinary path.
 */
#include "common/buffered_env.h"

#include <algorithm>
#include <cstring>

namespace velm {
namespace {

constexpr std::int64_t kFirstImageBytes = std::int64_t{1} << 20;
constexpr std::int64_t kTransferBytes = std::int64_t{1} << 20;
constexpr std::int64_t kChunkBytes = std::int64_t{512} << 10;

}  // namespace

BufferedEnv::~BufferedEnv() {
  // The descriptor must still be open here; it is left open, and a failed write goes unreported.
  if (held_.fd >= 0) static_cast<void>(Release());
}

int BufferedEnv::Open(const std::string& path, unsigned flags) {
  const int fd = EnvWrapper::Open(path, flags);
  // One file is held at a time and a request serves one Open. Without kOpenTruncate the request
  // stays pending, since the image starts empty and would hide existing contents.
  if (fd >= 0 && held_.fd < 0 && !holdPath_.empty() && path == holdPath_ &&
      (flags & kOpenTruncate) != 0) {
    held_ = Held{};
    held_.fd = fd;
    held_.expected = holdExpected_;
    holdPath_.clear();
  }
  return fd;
}

// An image of 2.5 MiB goes out as 1, 1 and 0.5 MiB, and the first short transfer stops the loop.
// The image is dropped on failure too.
bool BufferedEnv::Release() {
  const int fd = held_.fd;
  held_.fd = -1;
  bool ok = true;
  for (std::int64_t at = 0; ok && at < held_.length; at += kTransferBytes) {
    const std::int64_t n = std::min(kTransferBytes, held_.length - at);
    ok = EnvWrapper::target()->WriteAt(
             fd, at,
             std::span<const std::byte>(held_.image.data() + at, static_cast<std::size_t>(n))) == n;
  }
  // Unheld reads and writes that follow must continue from the position the image had reached.
  if (ok && EnvWrapper::target()->Seek(fd, held_.position, SeekFrom::kBegin) != held_.position) {
    ok = false;
  }
  held_ = Held{};
  return ok;
}

std::int64_t BufferedEnv::HeldWrite(std::span<const std::byte> buf) {
  const std::int64_t end = held_.position + static_cast<std::int64_t>(buf.size());
  if (end > static_cast<std::int64_t>(held_.image.size())) {
    // Doubling from 1 MiB, a first write ending at 3 MiB gets 4 MiB. An expected size is used only
    // when above that, so it always covers `end`, and it is tried once.
    std::int64_t capacity = std::max<std::int64_t>(kFirstImageBytes, held_.image.size());
    while (capacity < end) capacity *= 2;
    PageBlock larger;
    if (held_.expected > capacity) {
      // The expected room at once; without it, growth as usual.
      larger = PageBlock(static_cast<std::size_t>(held_.expected));
    }
    held_.expected = 0;
    if (!larger.ok()) larger = PageBlock(static_cast<std::size_t>(capacity));
    if (!larger.ok()) {
      // No room to hold more: the file goes on without being held.
      const int fd = held_.fd;
      // Copied first, because Release resets held_.
      const std::int64_t position = held_.position;
      if (!Release()) return -1;
      return EnvWrapper::target()->WriteAt(fd, position, buf);
    }
    if (held_.length > 0) {
      std::memcpy(larger.data(), held_.image.data(), static_cast<std::size_t>(held_.length));
    }
    held_.image = std::move(larger);
  }
  // A write past the end leaves zero bytes in the gap, as the file would.
  std::memcpy(held_.image.data() + held_.position, buf.data(), buf.size());
  held_.position = end;
  held_.length = std::max(held_.length, end);
  return static_cast<std::int64_t>(buf.size());
}

std::int64_t BufferedEnv::Read(int fd, std::span<std::byte> buf) {
  if (fd == held_.fd) {
    // After a seek past the end the difference is negative and clamps to 0: nothing is read and
    // the position stays.
    const std::int64_t n =
        std::clamp<std::int64_t>(held_.length - held_.position, 0, std::ssize(buf));
    if (n > 0)
      std::memcpy(buf.data(), held_.image.data() + held_.position, static_cast<std::size_t>(n));
    held_.position += n;
    return n;
  }
  return EnvWrapper::Read(fd, buf);
}

std::int64_t BufferedEnv::Write(int fd, std::span<const std::byte> buf) {
  if (fd == held_.fd) return HeldWrite(buf);
  // A zero count empties the chunk but keeps its buffer for the next refill.
  if (fd == ahead_.fd) ahead_.count = 0;
  return EnvWrapper::Write(fd, buf);
}

std::int64_t BufferedEnv::Seek(int fd, std::int64_t offset, SeekFrom from) {
  if (fd == held_.fd) {
    const std::int64_t base = from == SeekFrom::kBegin     ? 0
                              : from == SeekFrom::kCurrent ? held_.position
                                                           : held_.length;
    // A refused seek leaves the position alone. Seeking past the end is allowed and changes no
    // length until a write.
    if (base + offset < 0) return -1;
    held_.position = base + offset;
    return held_.position;
  }
  return EnvWrapper::Seek(fd, offset, from);
}

std::int64_t BufferedEnv::ReadAt(int fd, std::int64_t offset, std::span<std::byte> buf) {
  // Positioned access to the held file moves its current position.
  if (fd == held_.fd) return Seek(fd, offset, SeekFrom::kBegin) == offset ? Read(fd, buf) : -1;
  if (fd != ahead_.fd || std::ssize(buf) > kChunkBytes) {
    return EnvWrapper::target()->ReadAt(fd, offset, buf);
  }
  const std::int64_t size = std::ssize(buf);
  // A request must lie wholly inside the chunk. With 524288 bytes from 0, 4096 bytes at 520192 are
  // a hit, while at 522240 they refill the chunk from 522240.
  if (offset < ahead_.start || offset + size > ahead_.start + ahead_.count) {
    if (!ahead_.chunk.ok()) ahead_.chunk = PageBlock(static_cast<std::size_t>(kChunkBytes));
    if (!ahead_.chunk.ok()) return EnvWrapper::target()->ReadAt(fd, offset, buf);
    ahead_.start = offset;
    ahead_.count = EnvWrapper::target()->ReadAt(fd, offset, ahead_.chunk.span());
    if (ahead_.count < 0) {
      ahead_.count = 0;
      return -1;
    }
  }
  // Near the end of the file the refill is short, so the result is a short count or 0.
  const std::int64_t n = std::clamp<std::int64_t>(ahead_.start + ahead_.count - offset, 0, size);
  std::memcpy(buf.data(), ahead_.chunk.data() + (offset - ahead_.start),
              static_cast<std::size_t>(n));
  return n;
}

std::int64_t BufferedEnv::WriteAt(int fd, std::int64_t offset, std::span<const std::byte> buf) {
  if (fd == held_.fd) return Seek(fd, offset, SeekFrom::kBegin) == offset ? HeldWrite(buf) : -1;
  if (fd == ahead_.fd) ahead_.count = 0;
  return EnvWrapper::target()->WriteAt(fd, offset, buf);
}

std::int64_t BufferedEnv::Length(int fd) {
  if (fd == held_.fd) return held_.length;
  return EnvWrapper::Length(fd);
}

bool BufferedEnv::HoldsInMemory(int fd) const {
  // With nothing held held_.fd is -1, which an invalid descriptor would otherwise match.
  return (fd >= 0 && fd == held_.fd) || EnvWrapper::HoldsInMemory(fd);
}

int BufferedEnv::Close(int fd) {
  // Forgotten before closing, as the system may reuse the number for another file.
  if (fd == ahead_.fd) ahead_ = Ahead{};
  if (fd == held_.fd) {
    const bool written = Release();
    const int closed = EnvWrapper::Close(fd);
    return written ? closed : -1;
  }
  return EnvWrapper::Close(fd);
}

}  // namespace velm
