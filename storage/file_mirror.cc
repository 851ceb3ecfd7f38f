#include "storage/file_mirror.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/env.h"

namespace velm {

FileMirror& TheFileMirror() {
  static FileMirror mirror;
  return mirror;
}

void FileMirror::Enable(bool on) {
  if (!on) {
    Clear();
    descriptors_.clear();
  }
  enabled_ = on;
}

void FileMirror::Register(int descriptor) {
  if (!enabled_ || descriptor < 0) return;
  Unregister(descriptor);
  FileState state;
  if (!CurrentEnv().StatFile(descriptor, &state)) return;
  const auto at = static_cast<std::size_t>(descriptor);
  if (descriptors_.size() <= at) descriptors_.resize(at + 1);
  Registration& r = descriptors_[at];
  r = Registration{};
  r.on = true;
  r.device = state.device;
  r.inode = state.inode;
  DropFile(r);
}

bool FileMirror::HasDirty(int descriptor) const {
  const Registration* file = RegistrationOf(descriptor);
  return file != nullptr && !file->dirtyChunks.empty();
}

bool FileMirror::HoldsAround(int descriptor, std::int64_t offset, std::int64_t size) const {
  const Registration* file = RegistrationOf(descriptor);
  if (file == nullptr || file->dirtyChunks.empty() || offset < 0 || size <= 0) return false;
  for (std::int64_t c = offset / kChunkBytes; c <= (offset + size - 1) / kChunkBytes; ++c) {
    if (!index_.contains(Key{file->device, file->inode, c})) return false;
  }
  return true;
}

void FileMirror::Unregister(int descriptor) {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) return;
  Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
  if (!r.on) return;
  DropFile(r);
  r = Registration{};
}

FileMirror::Registration* FileMirror::RegistrationOf(int descriptor) {
  return const_cast<Registration*>(std::as_const(*this).RegistrationOf(descriptor));
}

const FileMirror::Registration* FileMirror::RegistrationOf(int descriptor) const {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) {
    return nullptr;
  }
  const Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
  return r.on ? &r : nullptr;
}

void FileMirror::Drop(ChunkList::iterator it) {
  index_.erase(it->key);
  chunks_.erase(it);
}

void FileMirror::DropFile(const Registration& file) {
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    auto next = std::next(it);
    if (it->key.device == file.device && it->key.inode == file.inode) Drop(it);
    it = next;
  }
}

void FileMirror::Clear() {
  // Held bytes are the files' latest: they are written before they go.
  for (Chunk& chunk : chunks_) WriteOut(chunk);
  for (Registration& file : descriptors_) file.dirtyChunks.clear();
  chunks_.clear();
  index_.clear();
}

bool FileMirror::WriteDirty(Chunk& chunk) {
  const std::int64_t from = chunk.dirtyFrom;
  const std::int64_t count = chunk.dirtyTo - chunk.dirtyFrom;
  const int descriptor = chunk.dirtyDescriptor;
  chunk.dirtyFrom = 0;
  chunk.dirtyTo = 0;
  chunk.dirtyDescriptor = -1;
  const std::span<const std::byte> bytes(chunk.bytes.get() + from, static_cast<std::size_t>(count));
  return CurrentEnv().WriteAt(descriptor, chunk.key.chunk * kChunkBytes + from, bytes) == count;
}

void FileMirror::WriteOut(Chunk& chunk) {
  if (!chunk.dirty()) return;
  const int descriptor = chunk.dirtyDescriptor;
  if (!WriteDirty(chunk)) {
    if (Registration* file = RegistrationOf(descriptor)) file->writeFailed = true;
  }
}

void FileMirror::Evict() {
  const auto last = std::prev(chunks_.end());
  WriteOut(*last);
  Drop(last);
}

FileMirror::Chunk* FileMirror::ChunkFor(int descriptor, Registration& file, std::int64_t chunk) {
  const Key key{file.device, file.inode, chunk};
  // Records are mostly read and rewritten in order: the chunk asked for is
  // most often the one used last.
  if (!chunks_.empty() && chunks_.front().key == key) return &chunks_.front();
  if (auto found = index_.find(key); found != index_.end()) {
    chunks_.splice(chunks_.begin(), chunks_, found->second);
    return &*found->second;
  }
  BlockPool::Block bytes = pool_.Take();
  if (bytes == nullptr) return nullptr;
  const std::int64_t got =
      CurrentEnv().ReadAt(descriptor, chunk * kChunkBytes,
                          std::span(bytes.get(), static_cast<std::size_t>(kChunkBytes)));
  // Nothing there: the file ends before the chunk, which is not kept (only
  // the chunk holding the end of the file may be short).
  if (got <= 0) return nullptr;
  if (got < kChunkBytes) file.tail = chunk;
  if (chunks_.size() >= kFileMirrorChunks) Evict();
  chunks_.push_front(Chunk{key, got, std::move(bytes)});
  index_.emplace(key, chunks_.begin());
  return &chunks_.front();
}

std::int64_t FileMirror::Read(int descriptor, std::int64_t offset, std::span<std::byte> out) {
  Registration* file = RegistrationOf(descriptor);
  if (file == nullptr || offset < 0) {
    const std::int64_t n = CurrentEnv().ReadAt(descriptor, offset, out);
    return n < 0 ? 0 : n;
  }
  std::int64_t done = 0;
  const auto wanted = static_cast<std::int64_t>(out.size());
  while (done < wanted) {
    const std::int64_t at = offset + done;
    Chunk* chunk = ChunkFor(descriptor, *file, at / kChunkBytes);
    if (chunk == nullptr) {
      // Not to be had through the mirror: the rest straight from the file.
      const std::int64_t n =
          CurrentEnv().ReadAt(descriptor, at, out.subspan(static_cast<std::size_t>(done)));
      return n < 0 ? done : done + n;
    }
    const std::int64_t within = at % kChunkBytes;
    const std::int64_t n = std::min(wanted - done, chunk->valid - within);
    if (n <= 0) break;  // the end of the file
    std::memcpy(out.data() + done, chunk->bytes.get() + within, static_cast<std::size_t>(n));
    done += n;
    if (within + n < kChunkBytes) break;  // the chunk, and so the file, ends here
  }
  return done;
}

void FileMirror::Written(int descriptor, std::int64_t offset, std::span<const std::byte> bytes,
                         bool stored) {
  if (chunks_.empty() || bytes.empty() || offset < 0) return;
  Registration* file = RegistrationOf(descriptor);
  if (file == nullptr) return;
  if (file->tail >= 0 && file->tail < offset / kChunkBytes) {
    // The write lies beyond the chunk that ended the file: the file now has
    // bytes (a hole) after what that chunk holds.
    auto found = index_.find(Key{file->device, file->inode, file->tail});
    if (found != index_.end() && found->second->valid < kChunkBytes) Drop(found->second);
    file->tail = -1;
  }
  const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
  for (std::int64_t c = offset / kChunkBytes; c <= (end - 1) / kChunkBytes; ++c) {
    auto found = index_.find(Key{file->device, file->inode, c});
    if (found == index_.end()) continue;
    Chunk& chunk = *found->second;
    const std::int64_t base = c * kChunkBytes;
    const std::int64_t from = std::max(offset, base) - base;
    const std::int64_t to = std::min(end, base + kChunkBytes) - base;
    // A failed write leaves the file's bytes unknown; a write past the end
    // of what the chunk holds leaves a gap it does not know.
    if (!stored || from > chunk.valid) {
      Drop(found->second);
      continue;
    }
    std::memcpy(chunk.bytes.get() + from, bytes.data() + (base + from - offset),
                static_cast<std::size_t>(to - from));
    chunk.valid = std::max(chunk.valid, to);
  }
}

bool FileMirror::Hold(int descriptor, std::int64_t offset, std::span<const std::byte> bytes) {
  if (bytes.empty() || offset < 0) return false;
  Registration* file = RegistrationOf(descriptor);
  if (file == nullptr) return false;
  const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
  const std::int64_t first = offset / kChunkBytes;
  const std::int64_t last = (end - 1) / kChunkBytes;
  // A record straddles at most one chunk boundary; anything larger is
  // written through.
  if (last - first > 1) return false;
  // Every chunk first, so that nothing is held unless all of it is: each
  // must hold the whole part of the range that falls in it (an overwrite of
  // bytes the file has).
  std::array<Chunk*, 2> chunks{};
  for (std::int64_t c = first; c <= last; ++c) {
    Chunk* chunk = ChunkFor(descriptor, *file, c);
    if (chunk == nullptr || std::min(end, (c + 1) * kChunkBytes) - c * kChunkBytes > chunk->valid) {
      return false;
    }
    chunks[static_cast<std::size_t>(c - first)] = chunk;
  }
  for (std::int64_t c = first; c <= last; ++c) {
    Chunk& chunk = *chunks[static_cast<std::size_t>(c - first)];
    const std::int64_t base = c * kChunkBytes;
    const std::int64_t from = std::max(offset, base) - base;
    const std::int64_t to = std::min(end, base + kChunkBytes) - base;
    std::memcpy(chunk.bytes.get() + from, bytes.data() + (base + from - offset),
                static_cast<std::size_t>(to - from));
    if (!chunk.dirty()) {
      file->dirtyChunks.push_back(c);
      chunk.dirtyFrom = from;
      chunk.dirtyTo = to;
      chunk.dirtyDescriptor = descriptor;
    } else {
      // The range between held writes is the file's own bytes: writing it
      // again with them costs less than a transfer more.
      chunk.dirtyFrom = std::min(chunk.dirtyFrom, from);
      chunk.dirtyTo = std::max(chunk.dirtyTo, to);
    }
  }
  return true;
}

bool FileMirror::FlushFile(int descriptor) {
  Registration* file = RegistrationOf(descriptor);
  if (file == nullptr) return true;
  if (!file->dirtyChunks.empty()) {
    std::sort(file->dirtyChunks.begin(), file->dirtyChunks.end());
    for (const std::int64_t c : file->dirtyChunks) {
      auto found = index_.find(Key{file->device, file->inode, c});
      // Gone: written when it was pushed out.
      if (found == index_.end() || !found->second->dirty()) continue;
      if (!WriteDirty(*found->second)) {
        file->writeFailed = true;
        Drop(found->second);
      }
    }
    file->dirtyChunks.clear();
  }
  return !file->writeFailed;
}

}  // namespace velm
