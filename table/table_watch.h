// TableWatch: the change notices that tell the table cache which of its kept
// tables another program may have touched, so that a kept table nobody
// touched is used again without looking at its files.
//
// A kept table is watched in two ways:
//  - its files (schema, bitmap, data, each index): any write, truncation,
//    change of mode, owner, times or link count, rename or removal (for a
//    leased file, see below, all but writes: the lease tells of any other
//    opening, and setting only its modification time goes unseen);
//  - each name the table is trusted under: every directory the name is
//    resolved through, from the current directory for a relative name (from
//    the root for an absolute one), for the appearance, removal or rename of
//    the entry the name takes there (a directory on the way, or one of the
//    table's file names), and for a change of the directory itself.
// A notice this layer cannot place (lost notices, a failed read, a watch it
// does not know, a broken lease) touches every watched table.
//
// Each file a kept table writes (bitmap, data, index) is leased where the
// system allows (Env::NoticeLease): nobody else can then write it without
// an open that breaks the lease, so its watch leaves out writes and the
// table's own writes cause no notices.  While every watched file that this
// process writes is leased, the notices are signalled, and NoticesPending
// tells without a system call that none came.  Before the process waits
// for input the Env gives up every lease and the signalling (a broken
// lease for the next read), so a table is leased only while statements run.
//
// Contract:
//  - WatchName and WatchFiles return false when the watch cannot be trusted
//    for that name or those files: no notices on this system, out of
//    watches, a file system where changes may come from elsewhere (network,
//    user space, stacked), a symbolic link or ".." on the way, or a file that
//    changed between its open and its watch.  The caller then looks at the
//    files (stat) instead.
//  - What was watched for a table stays registered until UnwatchTable or
//    UnwatchAll, also after a false return (it can only cause a reopen).
//  - The environment variable VELM_TABLE_WATCH=0 turns the notices off:
//    every kept table is then checked by looking at its files.
//
// Single-threaded; the state lives in one object, TableWatch().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "storage/table_file_name.h"

namespace velm {

// Who cares about one watch: a kept table, for one of its files (file >= 0,
// its position: schema, bitmap, data, index 0..) or, in a directory, for the
// entry `name` (file == -1).
struct WatchInterest {
  int watch = -1;
  std::uint64_t table = 0;
  int file = -1;
  std::string name;
  // The leased descriptor of the file, -1 when it holds no lease.
  int leased = -1;
  // The process writes the file and its writes cause notices.
  bool ownWrites = false;
};

struct TableWatchState {
  int enabled = -1;          // -1: not decided yet (VELM_TABLE_WATCH is read on first use)
  int notice = -1;           // the notice descriptor, -1 while none is open
  bool unavailable = false;  // opening one failed; not tried again until UnwatchAll
  std::vector<WatchInterest> interests;
  // Watches removed whose last notices may still be queued: ignored.
  std::vector<int> retired;
};

TableWatchState& TableWatch();

bool TableWatchEnabled();
// Turns the notices on or off (tests); the caller closes the kept tables.
void TableWatchSetEnabled(bool on);

// Watches every directory that `tableName` is resolved through for the
// entries the name takes there.  True when the name is watched exactly.
// REQUIRES: TableWatchEnabled().
[[nodiscard]] bool WatchName(std::uint64_t table, std::string_view tableName);

// Watches the files of `table` (named by `name`, switched in turn to each
// file; open as `descriptors`, -1 for the schema), leasing each open one
// where it can, and checks that the names still give the files in exactly
// the `recorded` state.  *leased tells whether every open file is leased.
// REQUIRES: TableWatchEnabled(); descriptors.size() == recorded.size().
[[nodiscard]] bool WatchFiles(std::uint64_t table, TableFileName& name,
                              std::span<const int> descriptors, std::span<const FileState> recorded,
                              bool* leased);

// Gives up the leases of `table`'s files: they are about to be opened a
// second time by this process.  Writes to them are then noticed by no one.
// True when there was a lease to give up.
bool UnleaseTable(std::uint64_t table);

// Ends the watches (and leases) only `table` used.
void UnwatchTable(std::uint64_t table);
// Ends every watch and closes the notice descriptor.
void UnwatchAll();

// What a notice says of one table: `file` as in WatchInterest, -1 for a
// name or a directory, and the kinds of notice.
struct TableNotice {
  std::uint64_t table = 0;
  int file = -1;
  std::uint32_t kinds = 0;
};

// False when certainly no notice is pending (nothing to read).
// REQUIRES: TableWatch().notice >= 0.
[[nodiscard]] bool NoticesPending();

// Takes every pending notice and appends what each says of each table.
// False when every watched table must be taken as touched (notices lost,
// unreadable, or for a watch not known).  REQUIRES: TableWatch().notice >= 0.
[[nodiscard]] bool ReadTableNotices(std::vector<TableNotice>* out);

// Names file `position` of a table (schema, bitmap, data, index 0..).
void SwitchToFile(TableFileName& name, std::size_t position);

}  // namespace velm
