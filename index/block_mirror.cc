#include "index/block_mirror.h"

#include <algorithm>
#include <cstring>

namespace velm {

void BlockMirror::Enable(bool on) {
  if (!on) {
    Clear();
    descriptors_.clear();
  }
  enabled_ = on;
}

void BlockMirror::Register(int descriptor) {
  if (!enabled_ || descriptor < 0) return;
  FileState state;
  if (!CurrentEnv().StatFile(descriptor, &state)) return;
  const auto at = static_cast<std::size_t>(descriptor);
  if (descriptors_.size() <= at) descriptors_.resize(at + 1);
  descriptors_[at] = Registration{true, FileIdentity{state.device, state.inode}, state.size};
}

std::int64_t BlockMirror::KnownLength(int descriptor) const {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) return -1;
  const Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
  return r.on ? r.length : -1;
}

void BlockMirror::Unregister(int descriptor) {
  const FileIdentity* file = IdentityOf(descriptor);
  if (file == nullptr) return;
  DropFile(*file);
  descriptors_[static_cast<std::size_t>(descriptor)].on = false;
}

const FileIdentity* BlockMirror::IdentityOf(int descriptor) const {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) {
    return nullptr;
  }
  const Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
  return r.on ? &r.file : nullptr;
}

bool BlockMirror::Read(int descriptor, std::int64_t offset, std::span<std::byte> out,
                       bool* checked) {
  if (blocks_.empty() || offset < kIndexHeaderSize) return false;
  const FileIdentity* file = IdentityOf(descriptor);
  if (file == nullptr) return false;
  const std::int64_t start = offset - (offset - kIndexHeaderSize) % kNodeSize;
  if (offset + static_cast<std::int64_t>(out.size()) > start + kNodeSize) return false;
  const auto found = index_.find(Key{*file, start});
  if (found == index_.end()) return false;
  blocks_.splice(blocks_.begin(), blocks_, found->second);
  std::memcpy(out.data(), found->second->bytes.data() + (offset - start), out.size());
  if (checked != nullptr) *checked = found->second->checked;
  return true;
}

void BlockMirror::MarkChecked(int descriptor, std::int64_t offset) {
  const FileIdentity* file = IdentityOf(descriptor);
  if (file == nullptr) return;
  const auto found = index_.find(Key{*file, offset});
  if (found != index_.end()) found->second->checked = true;
}

void BlockMirror::Loaded(int descriptor, std::int64_t offset, std::span<const std::byte> bytes) {
  if (!IsNodeBlock(offset, bytes.size())) return;
  const FileIdentity* file = IdentityOf(descriptor);
  if (file != nullptr) Keep(Key{*file, offset}, bytes);
}

void BlockMirror::Written(int descriptor, std::int64_t offset, std::span<const std::byte> bytes,
                          bool stored) {
  const FileIdentity* file = IdentityOf(descriptor);
  if (file == nullptr) return;
  std::int64_t& length = descriptors_[static_cast<std::size_t>(descriptor)].length;
  if (!stored) {
    length = -1;  // a short write may have grown the file by any part
  } else if (length >= 0) {
    length = std::max(length, offset + static_cast<std::int64_t>(bytes.size()));
  }
  if (stored && IsNodeBlock(offset, bytes.size())) {
    Keep(Key{*file, offset}, bytes);
  } else {
    DropRange(*file, offset, bytes.size());
  }
}

void BlockMirror::Keep(const Key& key, std::span<const std::byte> bytes) {
  const auto found = index_.find(key);
  if (found != index_.end()) {
    blocks_.splice(blocks_.begin(), blocks_, found->second);
  } else {
    if (blocks_.size() >= kMirrorBlocks) {
      // The least recently used block makes room.
      index_.erase(blocks_.back().key);
      blocks_.splice(blocks_.begin(), blocks_, std::prev(blocks_.end()));
    } else {
      blocks_.emplace_front();
    }
    blocks_.front().key = key;
    index_.emplace(key, blocks_.begin());
  }
  blocks_.front().checked = false;
  std::memcpy(blocks_.front().bytes.data(), bytes.data(), kNodeSize);
}

void BlockMirror::DropRange(const FileIdentity& file, std::int64_t offset, std::size_t size) {
  if (blocks_.empty() || size == 0) return;
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  std::int64_t start = std::max<std::int64_t>(offset, kIndexHeaderSize);
  start -= (start - kIndexHeaderSize) % kNodeSize;
  for (; start < end; start += kNodeSize) {
    const auto found = index_.find(Key{file, start});
    if (found == index_.end()) continue;
    blocks_.erase(found->second);
    index_.erase(found);
  }
}

void BlockMirror::DropFile(const FileIdentity& file) {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->key.file == file) {
      index_.erase(it->key);
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
}

void BlockMirror::Clear() {
  blocks_.clear();
  index_.clear();
}

}  // namespace velm
