#include "common/disk_journal.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/env.h"

namespace velm {
namespace {

constexpr char kMagic[8] = {'V', 'E', 'L', 'M', 'J', 'N', 'L', '1'};
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kHeadBytes = 24;
constexpr int kKindBytes = 1;
constexpr int kKindLength = 2;

void Put32(std::byte* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(v >> (8 * i));
}
void Put64(std::byte* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(v >> (8 * i));
}
std::uint32_t Get32(const std::byte* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return v;
}
std::uint64_t Get64(const std::byte* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

// FNV-1a over the nonce, the record head after its checksum, and the bytes.
std::uint32_t Checksum(std::uint64_t nonce, std::span<const std::byte> head,
                       std::span<const std::byte> bytes) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::byte b) {
    h ^= static_cast<std::uint32_t>(b);
    h *= 16777619u;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<std::byte>(nonce >> (8 * i)));
  for (std::byte b : head) mix(b);
  for (std::byte b : bytes) mix(b);
  return h;
}

std::uint64_t NewNonce() {
  static std::uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_sec) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
         (static_cast<std::uint64_t>(::getpid()) << 16) ^ (++counter * 0x9E3779B97F4A7C15ull);
}

bool WriteWhole(int fd, std::int64_t offset, std::span<const std::byte> bytes) {
  return CurrentEnv().WriteAt(fd, offset, bytes) == static_cast<std::int64_t>(bytes.size());
}

}  // namespace

void DiskJournal::Attach(int journalFd, bool sync) {
  Detach();
  journalFd_ = journalFd;
  sync_ = sync;
  nonce_ = NewNonce();
}

void DiskJournal::Detach() {
  journalFd_ = -1;
  end_ = 0;
  tags_.clear();
  written_.clear();
}

void DiskJournal::NameFile(int fd, int tag) {
  for (auto& [f, t] : tags_) {
    if (f == fd) {
      t = tag;
      return;
    }
  }
  tags_.emplace_back(fd, tag);
}

void DiskJournal::Redirect(std::span<const std::pair<int, int>> moves) {
  for (auto& [fd, tag] : tags_) {
    for (const auto& [from, to] : moves) {
      if (fd == from) {
        fd = to;
        break;
      }
    }
  }
}

bool DiskJournal::AppendBytes(int fd, std::int64_t offset, std::span<const std::byte> bytes) {
  return Append(fd, kKindBytes, offset, bytes);
}

bool DiskJournal::AppendLength(int fd, std::int64_t length) {
  return Append(fd, kKindLength, length, {});
}

bool DiskJournal::Append(int fd, int kind, std::int64_t value, std::span<const std::byte> bytes) {
  if (journalFd_ < 0) return true;
  int tag = -1;
  for (const auto& [f, t] : tags_) {
    if (f == fd) tag = t;
  }
  if (tag < 0) return true;  // not a file of the journaled table
  const std::size_t header = end_ == 0 ? kHeaderBytes : 0;
  record_.resize(header + kHeadBytes + bytes.size());
  std::byte* at = record_.data();
  if (header != 0) {
    std::memcpy(at, kMagic, sizeof kMagic);
    Put64(at + 8, nonce_);
    at += kHeaderBytes;
  }
  std::memset(at, 0, kHeadBytes);
  at[4] = static_cast<std::byte>(kind);
  at[5] = static_cast<std::byte>(tag);
  Put64(at + 8, static_cast<std::uint64_t>(value));
  Put32(at + 16, static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(at + kHeadBytes, bytes.data(), bytes.size());
  Put32(at, Checksum(nonce_, {at + 4, kHeadBytes - 4}, bytes));
  if (!WriteWhole(journalFd_, end_, record_)) return false;
  if (sync_ && !CurrentEnv().Sync(journalFd_)) return false;
  end_ += static_cast<std::int64_t>(record_.size());
  ++appends_;
  if (std::find(written_.begin(), written_.end(), tag) == written_.end()) written_.push_back(tag);
  return true;
}

bool DiskJournal::Cut(bool syncFiles) {
  bool ok = true;
  if (journalFd_ >= 0 && end_ > 0) {
    if (sync_ && syncFiles) {
      for (const auto& [fd, tag] : tags_) {
        if (std::find(written_.begin(), written_.end(), tag) != written_.end() &&
            !CurrentEnv().Sync(fd)) {
          ok = false;
        }
      }
    }
    // A file that could not be synced keeps the journal live: the
    // statement is rolled back by the next open rather than half-kept.
    if (ok) ok = CurrentEnv().Truncate(journalFd_, 0) && (!sync_ || CurrentEnv().Sync(journalFd_));
  }
  Detach();
  return ok;
}

bool DiskJournal::Commit() { return Cut(true); }

bool DiskJournal::Invalidate() { return Cut(false); }

bool RollBackJournal(int journalFd, const std::function<int(int tag)>& openFile, bool sync) {
  Env& env = CurrentEnv();
  const std::int64_t size = env.Length(journalFd);
  if (size < 0) return false;
  if (size == 0) return true;
  std::vector<std::byte> journal(static_cast<std::size_t>(size));
  if (env.ReadAt(journalFd, 0, journal) != size) return false;

  struct Piece {
    int kind;
    int tag;
    std::int64_t value;
    std::span<const std::byte> bytes;
  };
  std::vector<Piece> pieces;
  if (journal.size() >= kHeaderBytes && std::memcmp(journal.data(), kMagic, sizeof kMagic) == 0) {
    const std::uint64_t nonce = Get64(journal.data() + 8);
    std::size_t at = kHeaderBytes;
    while (journal.size() - at >= kHeadBytes) {
      const std::byte* head = journal.data() + at;
      const std::uint32_t count = Get32(head + 16);
      if (journal.size() - at - kHeadBytes < count) break;
      const std::span<const std::byte> bytes(head + kHeadBytes, count);
      if (Get32(head) != Checksum(nonce, {head + 4, kHeadBytes - 4}, bytes)) break;
      const int kind = static_cast<int>(head[4]);
      if (kind != kKindBytes && kind != kKindLength) break;
      pieces.push_back(Piece{kind, static_cast<int>(head[5]),
                             static_cast<std::int64_t>(Get64(head + 8)), bytes});
      at += kHeadBytes + count;
    }
  }

  // Open each file named once; old contents go back first, in order, then
  // every file that grew is cut to its old length.
  std::vector<std::pair<int, int>> files;  // (tag, fd)
  auto fileFor = [&](int tag) {
    for (const auto& [t, fd] : files) {
      if (t == tag) return fd;
    }
    const int fd = openFile(tag);
    files.emplace_back(tag, fd);
    return fd;
  };
  bool ok = true;
  for (const Piece& p : pieces) {
    const int fd = fileFor(p.tag);
    if (p.kind == kKindBytes && fd >= 0 && !WriteWhole(fd, p.value, p.bytes)) ok = false;
  }
  for (const Piece& p : pieces) {
    const int fd = fileFor(p.tag);
    if (p.kind != kKindLength || fd < 0) continue;
    const std::int64_t now = env.Length(fd);
    if (now != p.value && !env.Truncate(fd, p.value)) ok = false;
  }
  for (const auto& [tag, fd] : files) {
    if (fd < 0) continue;
    if (sync && ok && !env.Sync(fd)) ok = false;
    env.Close(fd);
  }
  if (!ok) return false;
  return env.Truncate(journalFd, 0) && (!sync || env.Sync(journalFd));
}

}  // namespace velm
