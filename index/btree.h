// The B-tree engine: one B-tree of IndexEntry records per index file.
//
// Entries sit in inner nodes as well as in leaves, each exactly once; an
// entry's `child` leads to the keys that follow it, a node's `leftmost` to
// the keys below its first entry.  Keys compare byte by byte as unsigned
// values, a proper prefix first.  A non-unique index stores every
// (key, recordNumber) pair as its own entry.
//
// Every operation makes `file` the current file of the index layer and keeps
// the cursor in it (IndexFile::level and path).  Results: 1 success; 0 no
// such key, or an insert refused as a duplicate; -2 a step ran off either
// end of the index.  I/O failures throw IndexFailure, so every call runs
// inside an entry point that catches it (RunIndexStep).
//
// REQUIRES (all): `file` is open; `entry.key` holds at most 99 bytes, none
// of them zero, and a terminator.
#pragma once

#include "index/index_file.h"
#include "index/index_format.h"

namespace velm {

// Cursor before the first entry.  Returns 1.
int BtreeFirst(IndexFile& file);
// Cursor after the last entry.  Returns 1.
int BtreeLast(IndexFile& file);
// Steps to the next / previous entry and copies it into `entry`; -2 (cursor
// after the last / before the first entry) at the end.
int BtreeNext(IndexEntry& entry, IndexFile& file);
int BtreePrev(IndexEntry& entry, IndexFile& file);
// Finds the first entry equal to entry.key met from the root down and copies
// it into `entry`: 1, or 0 when there is none.
int BtreeFind(IndexEntry& entry, IndexFile& file);
// As BtreeFind; without an equal key, copies the first greater entry and
// returns 0, or returns -2 when every key is smaller.
int BtreeFindAtLeast(IndexEntry& entry, IndexFile& file);
// Puts the cursor on the first entry in key order whose key equals
// entry.key and copies it into `entry`: 1, or 0 when there is none (the
// cursor then stands on the first greater entry, or after the last).
int BtreeFindRunStart(IndexEntry& entry, IndexFile& file);
// Finds the entry with this key and recordNumber (a unique index: with this
// key) and copies it into `entry`: 1, or 0 when there is none.
int BtreeFindEntry(IndexEntry& entry, IndexFile& file);
// Inserts (entry.key, entry.recordNumber); 0 when the index is unique and
// holds the key.  Sets entry.child to -1.
int BtreeInsert(IndexEntry& entry, IndexFile& file);
// Deletes the entry BtreeFindEntry finds; 0 when there is none.
int BtreeDelete(IndexEntry& entry, IndexFile& file);
// Whether BtreeDelete followed by BtreeInsert of the same entry would leave
// the index exactly as it is: the entry sits in a leaf that its removal
// would not leave underfull, and the insert would put it back at the same
// place in its run of equal keys.  Then the cursor stands where that insert
// would leave it, `entry` is the entry found, and the result is 1; else the
// result is 0, nothing but the cursor has moved, and only the delete and
// the insert give the index its new order.
int BtreeKeepEntry(IndexEntry& entry, IndexFile& file);

}  // namespace velm
