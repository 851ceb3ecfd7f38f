#include "index/index_file.h"

#include <cstring>
#include <span>

#include "common/env.h"
#include "index/block_cache.h"
#include "index/btree_steps.h"
#include "index/index_failure.h"
#include "index/index_state.h"

namespace velm {
namespace {

std::span<std::byte> HeaderBytes(IndexFile& file) {
  return std::span(reinterpret_cast<std::byte*>(&file.header), kIndexHeaderSize);
}

// Writes the header when its bytes differ from the ones the file holds.
void HeaderWriteIfChanged(IndexFile& file) {
  if (std::memcmp(&file.header, file.written.data(), kIndexHeaderSize) == 0) return;
  file.header.root.ZeroTail();
  BlockWrite(file.descriptor, 0, HeaderBytes(file), file.written);
  std::memcpy(file.written.data(), &file.header, kIndexHeaderSize);
}

void ForgetRunHints(IndexFile& file) {
  file.runHints.clear();
  file.runHints.shrink_to_fit();
}

}  // namespace

IndexFile::~IndexFile() {
  SlotsForget(descriptor.fd());
  IndexLayer().mirror.Unregister(descriptor.fd());
}

void IndexFileCreate(const std::string& path, IndexFile& file, std::int32_t duplicatesAllowed,
                     HeaderWrite when) {
  IndexLayer().currentFile = &file;
  file.descriptor = File::Open(path, kOpenReadWrite | kOpenCreate | kOpenTruncate);
  if (!file.descriptor.is_open()) RaiseIndexFailure(FailureKind::kOpen);
  file.duplicatesAllowed = duplicatesAllowed;
  file.header.height = 1;
  file.header.freeHead = kNoBlock;
  file.level = 0;
  file.path[0] = CursorStep{0, -1};
  file.header.root = IndexNode{};
  file.header.root.set_self(0);
  file.header.root.set_used(0);
  file.header.root.set_leftmost(kNoChild);
  file.heldNew = CurrentEnv().HoldsInMemory(file.descriptor.fd());
  if (!file.heldNew) IndexLayer().mirror.Register(file.descriptor.fd());
  file.rootChecked = false;
  ForgetRunHints(file);
  BlockMirror& mirror = IndexLayer().mirror;
  if (when == HeaderWrite::kAtFlush && mirror.Holds(file.descriptor.fd())) {
    // The file is empty: the header differs from the zero bytes noted as
    // written, and goes out last at the flush.
    file.written.fill(std::byte{0});
    mirror.ReserveStart(file.descriptor.fd(), kIndexHeaderSize);
  } else {
    BlockWrite(file.descriptor, 0, HeaderBytes(file));
    std::memcpy(file.written.data(), &file.header, kIndexHeaderSize);
  }
  BlockCacheInit();
  CursorBeforeFirst();
}

void IndexFileOpen(const std::string& path, IndexFile& file, std::int32_t duplicatesAllowed) {
  IndexLayer().currentFile = &file;
  file.descriptor = File::Open(path, kOpenReadWrite);
  if (!file.descriptor.is_open()) RaiseIndexFailure(FailureKind::kOpen);
  file.duplicatesAllowed = duplicatesAllowed;
  file.heldNew = false;
  IndexLayer().mirror.Register(file.descriptor.fd());
  file.rootChecked = false;
  ForgetRunHints(file);
  BlockRead(0, HeaderBytes(file));
  std::memcpy(file.written.data(), &file.header, kIndexHeaderSize);
  BlockCacheInit();
  CursorBeforeFirst();
}

void IndexFileRewind(IndexFile& file) {
  IndexLayer().currentFile = &file;
  ForgetRunHints(file);
  CursorBeforeFirst();
}

void IndexFileFlush(IndexFile& file) {
  IndexLayer().currentFile = &file;
  const int fd = file.descriptor.fd();
  BlockMirror& mirror = IndexLayer().mirror;
  try {
    if (mirror.Holds(fd)) {
      // The slots' dirty images join the mirror's dirty blocks, which all
      // reach the file in block order before the header that leads to them.
      SlotsFlush(fd);
      if (!mirror.WriteDirty(fd)) RaiseIndexFailure(FailureKind::kWrite);
      HeaderWriteIfChanged(file);
    } else {
      HeaderWriteIfChanged(file);
      SlotsFlush(fd);
    }
  } catch (const IndexFailure&) {
    SlotsForget(fd);
    mirror.DiscardDirty(fd);
    throw;
  }
}

void IndexFileClose(IndexFile& file) {
  IndexLayerState& layer = IndexLayer();
  const int fd = file.descriptor.fd();
  try {
    IndexFileFlush(file);
  } catch (const IndexFailure&) {
    // The descriptor is closed even when a write failed (the flush has
    // emptied its slots): the number may be handed to another file, which
    // must not find this file's images.
    layer.mirror.Unregister(fd);
    static_cast<void>(file.descriptor.Close());
    throw;
  }
  layer.mirror.Unregister(fd);
  if (file.descriptor.Close() != 0) RaiseIndexFailure(FailureKind::kWrite);
}

}  // namespace velm
