// IndexFile: the state of one open index file -- its descriptor, the cursor
// of the B-tree engine, the uniqueness flag, and the header (root node, free
// chain head, height) held in memory for as long as the file is open.
//
// The root reaches the file only with the header, when the file is created,
// flushed or closed, and the header is written only when its bytes differ
// from the ones last read or written; other node blocks go through the
// process-wide BlockCache (block_cache.h) and, for a file the BlockMirror
// keeps, wait there as dirty blocks.  The file on disk is complete only after
// IndexFileFlush or IndexFileClose.
//
// IndexFileCreate/Open/Close signal failures by throwing IndexFailure
// (index_failure.h), so they run only inside an entry point that catches it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/file.h"
#include "index/index_format.h"

namespace velm {

// One step of the cursor path: the node at a depth and the entry of that node
// the way passed through (-1: before the first entry / `leftmost`; `used`:
// after the last entry).
struct CursorStep {
  std::int32_t block = 0;
  std::int32_t offset = -1;
};

// Depths the cursor path can hold.  A tree over the largest possible table
// (524,280 keys of 99 bytes) never comes near this many levels: every node
// below the root holds at least one entry, so 2^31 keys would be needed.
inline constexpr int kPathLevels = 32;

// A place in a run of equal keys: the cursor path to an entry with `key`.
struct RunHint {
  bool used = false;  // false: the slot holds no place yet
  std::uint64_t keyHash = 0;
  std::int32_t level = 0;
  std::array<CursorStep, kPathLevels> path{};
  char key[kMaxKeyLength + 1] = {};
};
// Enough for a place per key of an index with a few hundred distinct keys,
// whose runs are long; with more keys the runs are short.
inline constexpr std::size_t kRunHints = 512;

struct IndexFile {
  IndexFile() = default;
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;
  // A file dropped without IndexFileClose leaves no images in the cache and
  // no blocks in the mirror, so a later file that gets the same descriptor
  // number never meets them.  Nothing is written, dirty blocks included.
  ~IndexFile();

  File descriptor;
  std::int32_t level = 0;              // cursor depth, 0 = root
  std::int32_t duplicatesAllowed = 0;  // 1: equal keys may be stored
  std::array<CursorStep, kPathLevels> path{};
  IndexHeader header;  // root, freeHead, height, laid out as in the file
  // The header bytes last read from or written to the file.
  std::array<std::byte, kIndexHeaderSize> written{};
  // The root has been checked since the header was read or created; only
  // the engine changes it after that, and it keeps it sound.
  bool rootChecked = false;
  // Created empty while the Env holds it in memory (Env::HoldsInMemory):
  // every block read back from it is one this file's engine wrote, so no
  // block of it needs the node check while the hold lasts.  Such a file is
  // not mirrored either: its reads are served from the held bytes already.
  bool heldNew = false;
  // Where the last searches of runs of equal keys found their entries
  // (BtreeFindEntry), a table of kRunHints places indexed by the key's
  // hash (taken at the first search; a key takes over its slot from
  // another): the next search of a key starts at its place.  Only hints: a place is followed only
  // as far as its blocks are still linked from the root.
  std::vector<RunHint> runHints;

  IndexNode& root() { return header.root; }
  CursorStep& step() { return path[static_cast<std::size_t>(level)]; }
};

// When a new file's header reaches it: at once, or, for a file the block
// mirror keeps, with the file's other bytes at its first flush (a file built
// whole in memory, whose failures all show at that flush).
enum class HeaderWrite { kNow, kAtFlush };

// Creates (truncating any old file) an empty index at `path` and makes
// `file` describe it: height 1, no free blocks, an empty root, and the
// 1030-byte header written (as `when` says).  The cursor stands before the
// first entry.  Throws IndexFailure (open, write).
void IndexFileCreate(const std::string& path, IndexFile& file, std::int32_t duplicatesAllowed,
                     HeaderWrite when = HeaderWrite::kNow);

// Opens an existing index file and reads its header.  A file shorter than the
// header fails with kind 2.  The cursor stands before the first entry.
// Throws IndexFailure (open, read).
void IndexFileOpen(const std::string& path, IndexFile& file, std::int32_t duplicatesAllowed);

// Writes back and empties every cache slot of this file, writes the file's
// dirty blocks of the mirror in block order, then the header if it changed
// (a file the mirror does not keep: the header first, then the slots), and
// keeps the file open: afterwards the file on disk holds every change, and
// the cache holds nothing of it, exactly as after a close.  Throws
// IndexFailure (write); after a failed write the rest is not written, the
// file's slots are emptied and its dirty blocks dropped.
// REQUIRES: `file` is open.
void IndexFileFlush(IndexFile& file);

// Makes `file` current again and puts its cursor before the first entry, as
// an open does, for a file kept open since its last flush whose header in
// memory still is the file's.  Throws IndexFailure (read).
void IndexFileRewind(IndexFile& file);

// Flushes as IndexFileFlush and closes the descriptor.  Throws IndexFailure (write or close); after
// a failed write the rest is not written, but the descriptor is still closed and the file's slots
// are emptied. REQUIRES: `file` is open.
void IndexFileClose(IndexFile& file);

}  // namespace velm
