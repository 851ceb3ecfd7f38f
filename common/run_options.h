// RunOptions: the settings a program takes from its environment.
//
// A program's entry point reads the environment once, with
// RunOptionsFromEnvironment, and installs the result with SetRunOptions
// before it does anything else; every layer reads the settings through
// Options() and never looks at the environment itself.  Tests set the
// fields they need the same way.
//
//   TMP                the directory of the work files of an ordered SELECT
//   VELM_TABLE_CACHE   "0": tables are not kept open between statements
//   VELM_LOCK_WAIT     milliseconds a statement waits for a table another
//                      run holds (default 5000; 0 fails at once)
//   VELM_SYNC          "full": each changing statement is made durable
//                      (fdatasync of journal and files); anything else, or
//                      unset: no sync (a killed process is covered, a power
//                      loss is not)
//   VELM_HASH_JOIN     "0": equality joins read an unindexed inner table by
//                      the nested loop, never from a hash table (the rows
//                      and their order are the same either way; for
//                      comparing the two)
// VELM_TABLE_WATCH, which earlier versions read, is accepted and ignored: it
// is not read at all.
//
// hashJoinMemory, the most memory the hash tables of one statement may
// hold together, is not taken from the environment; tests lower it.
#pragma once

#include <cstddef>
#include <string>

namespace velm {

inline constexpr int kDefaultLockWaitMs = 5000;
inline constexpr std::size_t kDefaultHashJoinMemory = std::size_t{256} << 20;

struct RunOptions {
  std::string tmpDirectory;  // "" is the current directory
  bool tableCache = true;
  int lockWaitMs = kDefaultLockWaitMs;
  bool syncFull = false;
  bool hashJoin = true;
  std::size_t hashJoinMemory = kDefaultHashJoinMemory;
};

// The settings the environment gives (unset variables keep the defaults;
// a VELM_LOCK_WAIT that is not a number of milliseconds keeps its default).
[[nodiscard]] RunOptions RunOptionsFromEnvironment();

// The settings in force: the defaults until SetRunOptions.
const RunOptions& Options();
void SetRunOptions(const RunOptions& options);

}  // namespace velm
