// The process-wide state of the index layer, kept in one object:
//  - lastError: the last status of the index operations, also read and set
//    by the table layer (table handle, table opening and closing, index
//    maintenance) and by the query engine's index steps;
//  - the current IndexFile every engine step works on;
//  - the current node (the current file's root or a cache slot image);
//  - the BlockCache of eight node blocks;
//  - the BlockMirror of node blocks behind the slots, which also keeps the
//    blocks the engine wrote until their file is flushed (off unless
//    enabled).
// Nothing here is reentrant: exactly one index operation runs at a time.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "index/block_cache.h"
#include "index/block_mirror.h"
#include "index/index_file.h"

namespace velm {

struct IndexLayerState {
  IndexLayerState() {
    mirror.SetWriter(&IndexWriteAt);
    mirror.SetDropListener(&SlotsDropLent);
  }

  Status lastError = status::kOk;
  IndexFile* currentFile = nullptr;
  IndexNode* currentNode = nullptr;
  BlockCache cache;
  BlockMirror mirror;
  // A node block read from a mirrored file brings the blocks after it along
  // (BlockRead).  Set while a key is deleted: deleting many rows touches most
  // blocks of an index, a lookup only a few.
  bool readAhead = false;
};

// Defined here so that the engine's many uses of it are inlined.
inline IndexLayerState& IndexLayer() {
  static IndexLayerState state;
  return state;
}

// Shorthands for the fields every engine step uses.
inline IndexFile& CurrentFile() { return *IndexLayer().currentFile; }
inline IndexNode& CurrentNode() { return *IndexLayer().currentNode; }

}  // namespace velm
