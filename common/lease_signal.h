// LeaseSignal: the POSIX side of file leases and signalled change notices,
// for the POSIX Env only.
//
// A lease on a file open as `fd` makes the system signal this process the
// moment any other descriptor -- of this process or another -- opens the
// file or cuts its length.  The signal handler then gives up every lease at
// once, so that the other open goes ahead without waiting, and records that
// a lease was broken.  The same signal reports, when signalling is switched
// on for it, every change notice queued on the notice descriptor.  So a
// process that holds leases on the files it writes, and watches nothing that
// its own writes touch, can tell with one memory load that nothing happened
// since it last read the notices.
//
// Contract:
//  - LeaseFile() is refused when the file is open elsewhere, the process may
//    not lease it, or all kMaxLeases are taken.
//  - ForgetDescriptor(fd) must be called before a descriptor is closed (the
//    POSIX Env's Close does it).
//  - NoticesQuiet() is true only while signalling is on for `notice` and no
//    signal came since the last BeginNoticeRead().
//  - TakeBrokenLeases() reports, once, that leases were given up by a
//    handler or by GiveUpForWait(), or that signals were lost.
//  - While leases are held, a stop from the terminal (SIGTSTP, SIGTTIN,
//    SIGTTOU) gives them up before the process stops.
//  - GiveUpForWait() ends every lease and the signalling before the process
//    waits for input: nobody else waits on it or is refused meanwhile.
//
// Single-threaded use; the handlers may run at any moment between two
// instructions of the rest.  The state lives in one object, LeaseSignals().
#pragma once

#include <array>
#include <atomic>

namespace velm {

inline constexpr int kMaxLeases = 128;

struct LeaseSignalState {
  static_assert(std::atomic<int>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);

  // Descriptors holding a lease, -1 in free places.  Read by the handlers.
  std::array<std::atomic<int>, kMaxLeases> leased;
  std::atomic<int> leaseCount{0};
  // Set by the handlers: a signal came / leases were given up.
  std::atomic<bool> signalled{false};
  std::atomic<bool> broken{false};
  // The notice descriptor that signals its notices, -1 for none.
  int signalling = -1;
  // The signal number, fixed when the handlers are installed.
  int signal = 0;
  bool installed = false;
  bool stopHandlers = false;

  LeaseSignalState() {
    for (auto& fd : leased) fd.store(-1, std::memory_order_relaxed);
  }
};

LeaseSignalState& LeaseSignals();

// Takes a lease on the file open as `fd`; true when granted.
[[nodiscard]] bool LeaseFile(int fd);
// Gives up the lease of `fd`, if it holds one.
void UnleaseFile(int fd);
// `fd` is about to be closed: forgets its lease and any signalling.
void ForgetDescriptor(int fd);

// Switches the signalling of queued notices on or off for `notice`.
// Switching it on counts as a signal (notices may be queued already).
[[nodiscard]] bool SignalNotices(int notice, bool on);
// True when nothing can be pending on `notice`: see above.
[[nodiscard]] bool NoticesQuiet(int notice);
// Called before the notices are read: a signal from here on is a new one.
void BeginNoticeRead();
// True once after leases were given up or signals lost.
[[nodiscard]] bool TakeBrokenLeases();
// A read of the notices failed half-way: the next look reads again and
// finds a broken lease, so that nothing lost goes unseen.
void MarkNoticesLost();
// See above.
void GiveUpForWait();

}  // namespace velm
