#include "table/table_watch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/run_options.h"

namespace velm {
namespace {

// What tells that a kept file changed, and that the entries of a directory
// on the way to it did.
constexpr std::uint32_t kFileKinds =
    kNoticeModified | kNoticeAttributes | kNoticeMovedSelf | kNoticeDeletedSelf;
constexpr std::uint32_t kDirectoryKinds = kNoticeCreated | kNoticeDeleted | kNoticeMovedFrom |
                                          kNoticeMovedTo | kNoticeMovedSelf | kNoticeDeletedSelf |
                                          kNoticeAttributes;
// Notices about a directory itself, which concern every entry in it.
constexpr std::uint32_t kWholeDirectory =
    kNoticeMovedSelf | kNoticeDeletedSelf | kNoticeAttributes | kNoticeEnded;

// The ending of file `position` of a table (schema, bitmap, data, index 0..).
std::string EndingOf(std::size_t position) {
  switch (position) {
    case 0:
      return std::string(kSchemaEnding);
    case 1:
      return std::string(kBitmapEnding);
    case 2:
      return std::string(kDataEnding);
    default:
      return std::string(kIndexEnding) + static_cast<char>('0' + (position - 3));
  }
}

// The notice descriptor, opened on first need; -1 when there is none.
int NoticeDescriptor() {
  TableWatchState& watch = TableWatch();
  if (watch.notice < 0 && !watch.unavailable) {
    watch.notice = CurrentEnv().NoticeOpen();
    if (watch.notice < 0) watch.unavailable = true;
  }
  return watch.notice;
}

// Watches `path` for `kinds` and returns the watch's number, or -1 when it
// cannot.
int WatchPath(const std::string& path, std::uint32_t kinds, bool directory) {
  const int notice = NoticeDescriptor();
  if (notice < 0) return -1;
  const int watch = CurrentEnv().NoticeWatch(notice, path, kinds, directory);
  // A watch number that comes back is live again: its late notices count.
  if (watch >= 0) std::erase(TableWatch().retired, watch);
  return watch;
}

void AddInterest(int watch, std::uint64_t table, int file, std::string name, int leased = -1,
                 bool ownWrites = false) {
  TableWatch().interests.push_back({watch, table, file, std::move(name), leased, ownWrites});
}

// Signals the notices exactly while no watched file's own writes cause one:
// else every write of this process would raise a signal.
// The Env switches nothing that is switched already (and may have switched
// the signalling off by itself, before a wait).
void UpdateSignalling() {
  TableWatchState& state = TableWatch();
  if (state.notice < 0) return;
  const bool wanted = std::none_of(state.interests.begin(), state.interests.end(),
                                   [](const WatchInterest& i) { return i.ownWrites; });
  static_cast<void>(CurrentEnv().NoticeSignal(state.notice, wanted));
}

bool Watched(int watch) {
  const auto& interests = TableWatch().interests;
  return std::any_of(interests.begin(), interests.end(),
                     [watch](const WatchInterest& i) { return i.watch == watch; });
}

}  // namespace

TableWatchState& TableWatch() {
  static TableWatchState& state = *new TableWatchState;
  return state;
}

bool TableWatchEnabled() {
  TableWatchState& watch = TableWatch();
  if (watch.enabled < 0) {
    watch.enabled = Options().tableWatch ? 1 : 0;
  }
  return watch.enabled == 1;
}

void TableWatchSetEnabled(bool on) {
  UnwatchAll();
  TableWatch().enabled = on ? 1 : 0;
}

void SwitchToFile(TableFileName& name, std::size_t position) {
  switch (position) {
    case 0:
      name.Switch(TableFile::kSchema);
      break;
    case 1:
      name.Switch(TableFile::kBitmap);
      break;
    case 2:
      name.Switch(TableFile::kData);
      break;
    default:
      name.Switch(TableFile::kIndex, static_cast<int>(position - 3));
      break;
  }
}

bool WatchName(std::uint64_t table, std::string_view tableName) {
  Env& env = CurrentEnv();
  const std::size_t slash = tableName.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? tableName : tableName.substr(slash + 1);
  // The directories on the way, each with the entry taken in it next.
  std::string directory = !tableName.empty() && tableName[0] == '/' ? "/" : ".";
  std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : tableName.substr(0, slash);
  for (;;) {
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end);
    if (component == ".") continue;  // the same directory again
    // ".." depends on where the directory before it sits, which the
    // entries watched do not tell.
    if (component == "..") return false;
    if (!env.LocalPath(directory)) return false;
    if (component.empty()) break;  // `directory` holds the table's files
    // The current or root directory is a directory by itself; every other
    // one is watched without following a link, so that a symbolic link on
    // the way fails here.
    const int watch = WatchPath(directory, kDirectoryKinds, true);
    if (watch < 0) return false;
    AddInterest(watch, table, -1, std::string(component));
    if (directory == ".") {
      directory = std::string(component);
    } else {
      if (directory.back() != '/') directory += '/';
      directory += component;
    }
  }
  // The directory of the files: the entry of every name a file of the
  // table may have, an index not made yet included.
  const int watch = WatchPath(directory, kDirectoryKinds, true);
  if (watch < 0) return false;
  for (std::size_t position = 0; position < 3 + 10; ++position) {
    AddInterest(watch, table, -1, std::string(base) + EndingOf(position));
  }
  return true;
}

bool WatchFiles(std::uint64_t table, TableFileName& name, std::span<const int> descriptors,
                std::span<const FileState> recorded, bool* leased) {
  Env& env = CurrentEnv();
  *leased = true;
  bool watched = true;
  for (std::size_t i = 0; watched && i < descriptors.size(); ++i) {
    SwitchToFile(name, i);
    const std::string path = name.str();
    const int fd = descriptors[i];
    const bool local = fd >= 0 ? env.LocalFile(fd) : env.LocalPath(path);
    const int notice = local ? NoticeDescriptor() : -1;
    if (notice < 0) {
      watched = false;
      break;
    }
    // A leased file is written through `fd` alone: its writes need no
    // watch, and this process's own cause no notice.
    const bool isLeased = fd >= 0 && env.NoticeLease(notice, fd);
    if (fd >= 0 && !isLeased) *leased = false;
    const int watch = WatchPath(path, isLeased ? kFileKinds & ~kNoticeModified : kFileKinds, false);
    if (watch < 0) {
      if (isLeased) env.NoticeUnlease(fd);
      watched = false;
      break;
    }
    try {
      AddInterest(watch, table, static_cast<int>(i), {}, isLeased ? fd : -1, fd >= 0 && !isLeased);
    } catch (const std::bad_alloc&) {
      if (isLeased) env.NoticeUnlease(fd);  // a lease nobody would give up
      throw;
    }
    // Watched from here on; the name must still give the file as it was
    // when the table was read (not a link to it, nor a changed file).
    FileState now;
    if (!env.StatEntry(path, &now) || !(now == recorded[i])) watched = false;
  }
  UpdateSignalling();
  return watched;
}

bool UnleaseTable(std::uint64_t table) {
  bool any = false;
  for (WatchInterest& interest : TableWatch().interests) {
    if (interest.table != table || interest.leased < 0) continue;
    CurrentEnv().NoticeUnlease(interest.leased);
    interest.leased = -1;
    any = true;
  }
  return any;
}

bool NoticesPending() { return !CurrentEnv().NoticeQuiet(TableWatch().notice); }

void UnwatchTable(std::uint64_t table) {
  TableWatchState& state = TableWatch();
  std::vector<int> dropped;
  UnleaseTable(table);
  std::erase_if(state.interests, [&](const WatchInterest& i) {
    if (i.table != table) return false;
    dropped.push_back(i.watch);
    return true;
  });
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  for (int watch : dropped) {
    if (Watched(watch)) continue;  // another table still needs it
    (void)CurrentEnv().NoticeUnwatch(state.notice, watch);
    state.retired.push_back(watch);
  }
  UpdateSignalling();
}

void UnwatchAll() {
  TableWatchState& state = TableWatch();
  for (const WatchInterest& interest : state.interests) {
    if (interest.leased >= 0) CurrentEnv().NoticeUnlease(interest.leased);
  }
  if (state.notice >= 0) CurrentEnv().Close(state.notice);
  state.notice = -1;
  state.unavailable = false;
  state.interests.clear();
  state.retired.clear();
}

bool ReadTableNotices(std::vector<TableNotice>* out) {
  TableWatchState& state = TableWatch();
  std::vector<Notice> notices;
  if (!CurrentEnv().NoticeRead(state.notice, &notices)) return false;
  bool placed = true;
  for (const Notice& notice : notices) {
    if ((notice.kinds & kNoticeOverflow) != 0 || notice.watch < 0) {
      placed = false;
      continue;
    }
    bool known = false;
    for (const WatchInterest& interest : state.interests) {
      if (interest.watch != notice.watch) continue;
      known = true;
      if (interest.file >= 0 || (notice.kinds & kWholeDirectory) != 0 ||
          notice.name == interest.name) {
        out->push_back({interest.table, interest.file, notice.kinds});
      }
    }
    if (known) continue;
    const auto retired = std::find(state.retired.begin(), state.retired.end(), notice.watch);
    if (retired == state.retired.end()) {
      placed = false;
    } else if ((notice.kinds & kNoticeEnded) != 0) {
      state.retired.erase(retired);  // its last notice
    }
  }
  return placed;
}

}  // namespace velm
