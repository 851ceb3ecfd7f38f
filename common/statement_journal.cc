#include "common/statement_journal.h"

#include <algorithm>
#include <new>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/run_locks.h"

namespace velm {

std::byte* JournalBytes::Take(std::size_t n) {
  while (current_ < chunks_.size() && chunks_[current_].size - used_ < n) {
    ++current_;
    used_ = 0;
  }
  if (current_ == chunks_.size()) {
    const std::size_t size = std::max(kChunkBytes, n);
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<std::byte[]>(size), size});
    static_cast<void>(PopulateForWrite(chunks_.back().bytes.get(), size));
    used_ = 0;
  }
  std::byte* room = chunks_[current_].bytes.get() + used_;
  used_ += n;
  kept_ += n;
  return room;
}

void JournalBytes::Trim(std::size_t bytes) {
  std::size_t room = 0;
  std::size_t keep = 0;
  while (keep < chunks_.size() && room + chunks_[keep].size <= bytes) room += chunks_[keep++].size;
  chunks_.resize(keep);
}

std::size_t JournalBytes::capacity() const {
  std::size_t room = 0;
  for (const Chunk& chunk : chunks_) room += chunk.size;
  return room;
}

StatementJournal& TheStatementJournal() {
  static StatementJournal& journal = *new StatementJournal;
  return journal;
}

void StatementJournal::Begin() {
  Forget();
  disk_.Detach();
  diskFailed_ = false;
  active_ = true;
  ++statements_;
  transferFailed_ = false;
}

void StatementJournal::End() {
  // Every write of the statement is in the files (or was undone): the copy
  // on disk has served.  Should it stay live, the next open rolls back.
  if (disk_.attached() && !disk_.Commit()) TheRunLocks().ReleaseAll();
  Forget();
  active_ = false;
  transferFailed_ = false;
  bytes_.Trim(kKeptJournalBytes);
}

void StatementJournal::Forget() {
  for (std::size_t i = 0; i < fileCount_; ++i) files_[i].handled.clear();
  fileCount_ = 0;
  saved_.clear();
  bytes_.Clear();
}

const StatementJournal::FileLog* StatementJournal::Find(int fd) const {
  for (std::size_t i = 0; i < fileCount_; ++i) {
    if (files_[i].fd == fd) return &files_[i];
  }
  return nullptr;
}

StatementJournal::FileLog& StatementJournal::FileFor(int fd) {
  for (std::size_t i = 0; i < fileCount_; ++i) {
    if (files_[i].fd == fd) return files_[i];
  }
  if (fileCount_ == files_.size()) files_.emplace_back();
  FileLog& file = files_[fileCount_++];
  file.fd = fd;
  file.length = -1;
  file.handled.clear();
  file.lastEnd = -1;
  return file;
}

bool StatementJournal::NotHandled(int fd, std::int64_t offset, std::int64_t size) const {
  const FileLog* file = Find(fd);
  if (file == nullptr) return true;
  // The first handled range ending after `offset` must hold all of it.
  const auto it = std::upper_bound(file->handled.begin(), file->handled.end(), offset,
                                   [](std::int64_t at, const Span& s) { return at < s.end; });
  return it == file->handled.end() || it->start > offset || it->end < offset + size;
}

void StatementJournal::MarkHandled(FileLog& file, std::int64_t start, std::int64_t end) {
  std::vector<Span>& spans = file.handled;
  // Spans touching [start, end) (adjacent ones included) merge with it.
  auto first = std::lower_bound(spans.begin(), spans.end(), start,
                                [](const Span& s, std::int64_t at) { return s.end < at; });
  auto last = first;
  while (last != spans.end() && last->start <= end) {
    start = std::min(start, last->start);
    end = std::max(end, last->end);
    ++last;
  }
  if (first == last) {
    spans.insert(first, Span{start, end});
  } else {
    *first = Span{start, end};
    spans.erase(first + 1, last);
  }
}

bool StatementJournal::SavePiece(std::size_t index, std::int64_t start, std::int64_t end,
                                 const OldBytesReader& reader) {
  FileLog& file = files_[index];
  if (diskFailed_) return false;
  const std::int64_t lengthBefore = file.length;
  if (file.length >= 0) end = std::min(end, file.length);
  if (end <= start) return true;  // past the old end: the cut restores it
  const auto wanted = static_cast<std::size_t>(end - start);
  // The old bytes are read straight into the journal on disk when the file
  // is one of its table's: they are kept once, and undone from there.
  // Large pieces are read into a buffer of their own and written there
  // (kJournalWrittenBytes); smaller ones straight into the journal's mapping.
  std::span<std::byte> room;
  std::int64_t journalAt = -1;
  const bool written =
      wanted >= kJournalWrittenBytes && wanted <= kPieceBufferBytes && disk_.Journals(file.fd);
  if (written) {
    if (pieceBuffer_ == nullptr) pieceBuffer_ = std::make_unique<std::byte[]>(kPieceBufferBytes);
    room = std::span(pieceBuffer_.get(), wanted);
  } else {
    switch (disk_.Reserve(file.fd, wanted, &room, &journalAt)) {
      case DiskJournal::RoomResult::kFailed:
        return false;
      case DiskJournal::RoomResult::kNotJournaled:
        room = std::span(bytes_.Take(wanted), wanted);
        break;
      case DiskJournal::RoomResult::kReserved:
        break;
    }
  }
  const bool onDisk = written || journalAt >= 0;
  const std::int64_t got = reader(start, room);
  bool had = got >= 0 && static_cast<std::uint64_t>(got) <= wanted;
  if (had && static_cast<std::size_t>(got) < wanted) {
    // A short read inside a file of known length failed; else the file may
    // end here, which its length must confirm.
    const std::int64_t length = file.length >= 0 ? -1 : CurrentEnv().Length(file.fd);
    had = length >= 0 && (got > 0 ? length == start + got : length <= start);
    if (had) file.length = length;
  }
  const auto count = had ? static_cast<std::size_t>(got) : 0;
  if (count > 0) {
    had = journalAt >= 0 ? disk_.Seal(start, count)
                         : disk_.AppendBytes(file.fd, start, room.first(count));
    if (written) journalAt = disk_.lastAt();
  }
  if (had && file.length >= 0 && lengthBefore < 0 && !disk_.AppendLength(file.fd, file.length)) {
    had = false;
  }
  if (!onDisk) bytes_.GiveBack(had ? wanted - count : wanted);
  if (!had) return false;
  if (count > 0) {
    saved_.push_back(Saved{index, start, count, onDisk ? nullptr : room.data(), journalAt});
  }
  return true;
}

bool StatementJournal::Save(int fd, std::int64_t offset, std::int64_t size, OldBytesReader reader,
                            std::int64_t ahead) {
  if (!Needs(fd, offset, size)) return true;
  FileLog& file = FileFor(fd);
  const auto index = static_cast<std::size_t>(&file - files_.data());
  std::int64_t end = offset + size;
  if (ahead > 0 && file.lastEnd >= offset && file.lastEnd <= end) {
    end = std::max(end, file.lastEnd + ahead);
  }
  // The pieces of the range between the spans handled already.
  std::int64_t at = offset;
  auto span = std::upper_bound(file.handled.begin(), file.handled.end(), offset,
                               [](std::int64_t o, const Span& s) { return o < s.end; });
  const std::size_t spanIndex = static_cast<std::size_t>(span - file.handled.begin());
  for (std::size_t i = spanIndex; at < end; ++i) {
    const bool more = i < files_[index].handled.size();
    const Span next = more ? files_[index].handled[i] : Span{end, end};
    if (next.start > at) {
      if (!SavePiece(index, at, std::min(end, next.start), reader)) return false;
    }
    at = std::max(at, next.end);
    if (!more) break;
  }
  MarkHandled(files_[index], offset, end);
  files_[index].lastEnd = end;
  return true;
}

bool StatementJournal::Save(int fd, std::int64_t offset, std::int64_t size) {
  return Save(fd, offset, size, [fd](std::int64_t at, std::span<std::byte> out) {
    return CurrentEnv().ReadAt(fd, at, out);
  });
}

void StatementJournal::NoteLength(int fd, std::int64_t length) {
  if (!active_ || length < 0) return;
  try {
    FileLog& file = FileFor(fd);
    if (file.length < 0) {
      file.length = length;
      // The file grows next: without its old length on disk a kill could
      // not cut it back, so the statement writes nothing more.
      if (!disk_.AppendLength(fd, length)) diskFailed_ = true;
    }
  } catch (const std::bad_alloc&) {
    // Not noted: it is asked for when needed.
  }
}

void StatementJournal::Redirect(std::span<const std::pair<int, int>> moves) {
  disk_.Redirect(moves);
  for (std::size_t i = 0; i < fileCount_; ++i) {
    FileLog& file = files_[i];
    for (const auto& [from, to] : moves) {
      if (file.fd == from) {
        file.fd = to;
        break;
      }
    }
  }
}

bool StatementJournal::Rollback() {
  Env& env = CurrentEnv();
  bool ok = true;
  for (const Saved& s : saved_) {
    if (files_[s.file].fd < 0) continue;  // a file that cannot be reached
    const std::span<const std::byte> old =
        s.bytes != nullptr ? std::span(s.bytes, s.length) : disk_.Stored(s.journalAt, s.length);
    if (old.size() != s.length) {
      ok = false;
      continue;
    }
    if (env.WriteAt(files_[s.file].fd, s.offset, old) != static_cast<std::int64_t>(s.length)) {
      ok = false;
    }
  }
  for (std::size_t i = 0; i < fileCount_; ++i) {
    const FileLog& file = files_[i];
    if (file.length < 0 || file.fd < 0) continue;  // never written past its end
    const std::int64_t now = env.Length(file.fd);
    if (now != file.length && !env.Truncate(file.fd, file.length)) ok = false;
  }
  Forget();
  // Put back from memory: the copy on disk is not needed any more.  When
  // that failed, it stays live for the next open to roll back from.
  if (ok) {
    ok = disk_.Invalidate();
  } else {
    disk_.Detach();
  }
  if (!ok) TheRunLocks().ReleaseAll();
  return ok;
}

}  // namespace velm
