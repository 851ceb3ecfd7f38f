#include "common/disk_journal.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/env.h"
#include "common/run_locks.h"

namespace velm {
namespace {

// The magic of the journals this build writes, and of the ones earlier
// builds wrote, which differ only in the checksum of their records.
constexpr char kMagic[8] = {'V', 'E', 'L', 'M', 'J', 'N', 'L', '2'};
constexpr char kMagicByteChecksum[8] = {'V', 'E', 'L', 'M', 'J', 'N', 'L', '1'};
// The magic and the nonce: cleared when the journal ends.
constexpr std::size_t kLiveBytes = 16;
// The records begin after the change stamp.
constexpr std::size_t kHeaderBytes = kChangeStampOffset + 8;
constexpr std::size_t kHeadBytes = 24;
constexpr int kKindBytes = 1;
constexpr int kKindLength = 2;
// Records of at least this many bytes are discarded rather than zeroed when
// the journal ends.
constexpr std::size_t kDiscardBytes = std::size_t{1} << 20;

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

// FNV-1a over the nonce, the record head after its checksum, and the bytes:
// the checksum of journals whose magic is kMagicByteChecksum.
std::uint32_t ByteChecksum(std::uint64_t nonce, std::span<const std::byte> head,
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

std::uint64_t RotateLeft(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// The checksum of the journals this build writes: FNV-1a over the nonce and
// the head seeds four lanes that each take every fourth 64-bit word of the
// bytes (multiplied, rotated, multiplied), so that a record of megabytes is
// summed at memory speed; the tail goes byte by byte.
std::uint32_t Checksum(std::uint64_t nonce, std::span<const std::byte> head,
                       std::span<const std::byte> bytes) {
  constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  const std::uint64_t seed = ByteChecksum(nonce, head, {});
  std::uint64_t lanes[4] = {seed + kPrime1, seed ^ kPrime2, seed - kPrime1, ~seed};
  std::size_t at = 0;
  for (; bytes.size() - at >= 32; at += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at + 8 * lane, 8);
      lanes[lane] = RotateLeft(lanes[lane] + word * kPrime2, 31) * kPrime1;
    }
  }
  std::uint64_t h = RotateLeft(lanes[0], 1) + RotateLeft(lanes[1], 7) + RotateLeft(lanes[2], 12) +
                    RotateLeft(lanes[3], 18) + bytes.size();
  for (; at < bytes.size(); ++at) {
    h = RotateLeft(h ^ static_cast<std::uint64_t>(bytes[at]), 11) * kPrime1;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint64_t NewNonce() {
  static std::uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  static const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  return (static_cast<std::uint64_t>(now.tv_sec) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
         (pid << 16) ^ (++counter * 0x9E3779B97F4A7C15ull);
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

int DiskJournal::TagOf(int fd) const {
  int tag = -1;
  for (const auto& [f, t] : tags_) {
    if (f == fd) tag = t;
  }
  return tag;
}

std::span<std::byte> DiskJournal::Room(std::size_t size, std::size_t* begin) {
  *begin = end_ == 0 ? kHeaderBytes : static_cast<std::size_t>(end_);
  // The record and a zero head after it.
  return TheRunLocks().JournalMap(journalFd_, *begin + 2 * kHeadBytes + size);
}

bool DiskJournal::Complete(std::span<std::byte> map, std::size_t begin, int tag, int kind,
                           std::int64_t value, std::span<const std::byte> bytes) {
  const std::size_t count = bytes.size();
  std::byte* at = map.data() + begin;
  std::memset(at, 0, kHeadBytes);
  at[4] = static_cast<std::byte>(kind);
  at[5] = static_cast<std::byte>(tag);
  Put64(at + 8, static_cast<std::uint64_t>(value));
  Put32(at + 16, static_cast<std::uint32_t>(count));
  Put32(at, Checksum(nonce_, {at + 4, kHeadBytes - 4}, bytes));
  // A zero head after the record ends the journal should a record of an
  // earlier statement follow (its checksum would fail anyway).
  std::memset(at + kHeadBytes + count, 0, kHeadBytes);
  if (end_ == 0) {  // the header last: the journal is live from here on
    Put64(map.data() + 8, nonce_);
    std::memcpy(map.data(), kMagic, sizeof kMagic);
  }
  const std::size_t need = begin + kHeadBytes + count;
  const std::size_t synced = end_ == 0 ? 0 : begin;
  if (sync_ && !CurrentEnv().SyncMapped(journalFd_, map.data(), synced, need - synced)) {
    return false;
  }
  end_ = static_cast<std::int64_t>(need);
  if (std::find(written_.begin(), written_.end(), tag) == written_.end()) written_.push_back(tag);
  return true;
}

bool DiskJournal::Append(int fd, int kind, std::int64_t value, std::span<const std::byte> bytes) {
  if (journalFd_ < 0) return true;
  const int tag = TagOf(fd);
  if (tag < 0) return true;  // not a file of the journaled table
  // The records go into the shared mapping of the journal file: in the file
  // at once, before the table write that follows, and without a system call.
  std::size_t begin = 0;
  const std::span<std::byte> map = Room(bytes.size(), &begin);
  if (map.empty()) return false;
  const std::size_t at = begin + kHeadBytes;
  if (bytes.size() >= kJournalWrittenBytes) {
    if (!WriteWhole(journalFd_, static_cast<std::int64_t>(at), bytes)) return false;
  } else if (!bytes.empty()) {
    std::memcpy(map.data() + at, bytes.data(), bytes.size());
  }
  if (!Complete(map, begin, tag, kind, value, bytes)) return false;
  lastAt_ = static_cast<std::int64_t>(at);
  return true;
}

DiskJournal::RoomResult DiskJournal::Reserve(int fd, std::size_t size, std::span<std::byte>* room,
                                             std::int64_t* at) {
  reservedTag_ = journalFd_ < 0 ? -1 : TagOf(fd);
  if (reservedTag_ < 0) return RoomResult::kNotJournaled;
  std::size_t begin = 0;
  const std::span<std::byte> map = Room(size, &begin);
  if (map.empty()) return RoomResult::kFailed;
  *room = map.subspan(begin + kHeadBytes, size);
  *at = static_cast<std::int64_t>(begin + kHeadBytes);
  return RoomResult::kReserved;
}

bool DiskJournal::Seal(std::int64_t offset, std::size_t count) {
  std::size_t begin = 0;
  // The room is mapped already: this gives the same mapping back.
  const std::span<std::byte> map = Room(count, &begin);
  return !map.empty() && Complete(map, begin, reservedTag_, kKindBytes, offset,
                                  map.subspan(begin + kHeadBytes, count));
}

std::span<const std::byte> DiskJournal::Stored(std::int64_t at, std::size_t count) const {
  const std::span<std::byte> map =
      TheRunLocks().JournalMap(journalFd_, static_cast<std::size_t>(at) + count);
  if (map.empty()) return {};
  return map.subspan(static_cast<std::size_t>(at), count);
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
    // Clearing the header's magic ends the journal.
    if (ok) {
      const std::span<std::byte> map = TheRunLocks().JournalMap(journalFd_, kHeaderBytes);
      ok = !map.empty();
      if (ok) {
        // The magic goes first (the journal ends there); then the records,
        // so that no old contents of the table linger in the file.  The
        // change stamp stays.
        std::memset(map.data(), 0, kLiveBytes);
        ok = !sync_ || CurrentEnv().SyncMapped(journalFd_, map.data(), 0, kLiveBytes);
        const std::size_t used = std::min(map.size(), static_cast<std::size_t>(end_) + kHeadBytes);
        const std::size_t records = used - kHeaderBytes;
        // Large journals give their storage back instead: zeroing them
        // would touch, and later write out, every page of them again.
        if (records < kDiscardBytes ||
            !CurrentEnv().Discard(journalFd_, static_cast<std::int64_t>(kHeaderBytes),
                                  static_cast<std::int64_t>(records))) {
          std::memset(map.data() + kHeaderBytes, 0, records);
        }
      }
    }
  }
  Detach();
  return ok;
}

bool DiskJournal::Commit() { return Cut(true); }

bool DiskJournal::Invalidate() { return Cut(false); }

bool JournalIsLive(int fd) {
  char magic[sizeof kMagic] = {};
  const std::int64_t got =
      CurrentEnv().ReadAt(fd, 0, std::as_writable_bytes(std::span(magic, sizeof magic)));
  return got == static_cast<std::int64_t>(sizeof magic) &&
         (std::memcmp(magic, kMagic, sizeof magic) == 0 ||
          std::memcmp(magic, kMagicByteChecksum, sizeof magic) == 0);
}

bool RollBackJournal(int journalFd, const std::function<int(int tag)>& openFile, bool sync) {
  Env& env = CurrentEnv();
  const std::int64_t size = env.Length(journalFd);
  if (size < 0) return false;
  if (size == 0 || !JournalIsLive(journalFd)) return true;
  std::vector<std::byte> journal(static_cast<std::size_t>(size));
  if (env.ReadAt(journalFd, 0, journal) != size) return false;

  struct Piece {
    int kind;
    int tag;
    std::int64_t value;
    std::span<const std::byte> bytes;
  };
  std::vector<Piece> pieces;
  const bool byteChecksum = journal.size() >= kHeaderBytes &&
                            std::memcmp(journal.data(), kMagicByteChecksum, sizeof kMagic) == 0;
  if (journal.size() >= kHeaderBytes &&
      (byteChecksum || std::memcmp(journal.data(), kMagic, sizeof kMagic) == 0)) {
    const auto checksum = byteChecksum ? ByteChecksum : Checksum;
    const std::uint64_t nonce = Get64(journal.data() + 8);
    std::size_t at = kHeaderBytes;
    while (journal.size() - at >= kHeadBytes) {
      const std::byte* head = journal.data() + at;
      const std::uint32_t count = Get32(head + 16);
      if (journal.size() - at - kHeadBytes < count) break;
      const std::span<const std::byte> bytes(head + kHeadBytes, count);
      if (Get32(head) != checksum(nonce, {head + 4, kHeadBytes - 4}, bytes)) break;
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
  // The journal ends with its magic; it is cut to its header, whose change
  // stamp stays.
  const std::byte cleared[kLiveBytes] = {};
  return WriteWhole(journalFd, 0, cleared) &&
         env.Truncate(journalFd, static_cast<std::int64_t>(kHeaderBytes)) &&
         (!sync || env.Sync(journalFd));
}

}  // namespace velm
