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
//  - Lease() is refused when the file is open elsewhere, the process may not
//    lease it, or all kMaxLeases are taken.
//  - Forget(fd) must be called before a leased descriptor is closed (the
//    POSIX Env's Close does it).
//  - Quiet() is true only while signalling is on for `notice` and no signal
//    came since the last BeginRead().
//  - TakeBroken() reports, once, that leases were given up by the handler.
//
// Single-threaded use; the handler may run at any moment between two
// instructions of the rest.  The state lives in one object, LeaseSignals().
#pragma once

#include <array>
#include <atomic>

namespace velm {

inline constexpr int kMaxLeases = 128;

struct LeaseSignalState {
  // Descriptors holding a lease, -1 in free places.  Read by the handler.
  std::array<std::atomic<int>, kMaxLeases> leased;
  std::atomic<int> leaseCount{0};
  // Set by the handler: a signal came / leases were given up.
  std::atomic<bool> signalled{false};
  std::atomic<bool> broken{false};
  // The notice descriptor that signals its notices, -1 for none.
  int signalling = -1;
  bool installed = false;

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
// True once after the handler gave up the leases.
[[nodiscard]] bool TakeBrokenLeases();
// A read of the notices failed half-way: the next look reads again and
// finds a broken lease, so that nothing lost goes unseen.
void MarkNoticesLost();

}  // namespace velm
