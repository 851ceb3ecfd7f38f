#include "storage/file_mirror.h"

#include <algorithm>
#include <cstring>
#include <new>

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
  descriptors_[at] = Registration{true, state.device, state.inode};
  DropFile(descriptors_[at]);
}

void FileMirror::Unregister(int descriptor) {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) return;
  Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
  if (!r.on) return;
  DropFile(r);
  r.on = false;
}

FileMirror::Registration* FileMirror::RegistrationOf(int descriptor) {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) {
    return nullptr;
  }
  Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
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
  chunks_.clear();
  index_.clear();
}

FileMirror::Chunk* FileMirror::ChunkFor(int descriptor, Registration& file, std::int64_t chunk) {
  const Key key{file.device, file.inode, chunk};
  if (auto found = index_.find(key); found != index_.end()) {
    chunks_.splice(chunks_.begin(), chunks_, found->second);
    return &*found->second;
  }
  std::unique_ptr<std::byte[]> bytes(new (std::nothrow)
                                         std::byte[static_cast<std::size_t>(kChunkBytes)]);
  if (bytes == nullptr) return nullptr;
  const std::int64_t got =
      CurrentEnv().ReadAt(descriptor, chunk * kChunkBytes,
                          std::span(bytes.get(), static_cast<std::size_t>(kChunkBytes)));
  // Nothing there: the file ends before the chunk, which is not kept (only
  // the chunk holding the end of the file may be short).
  if (got <= 0) return nullptr;
  if (got < kChunkBytes) file.tail = chunk;
  if (chunks_.size() >= kFileMirrorChunks) Drop(std::prev(chunks_.end()));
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

}  // namespace velm
