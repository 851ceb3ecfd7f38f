#include "common/lease_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velm {
namespace {

// Gives up every lease; true when there was one.  Each place is emptied
// only after its lease is gone, so that a lease is never held unrecorded.
bool GiveUpLeases(LeaseSignalState& state) {
  bool any = false;
  for (auto& slot : state.leased) {
    const int fd = slot.load();
    if (fd < 0) continue;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) state.leaseCount.fetch_sub(1);
    any = true;
  }
  return any;
}

// Runs on the signal: only async-signal-safe calls.  A notice queued on the
// notice descriptor arrives with the band POLL_IN; a lease being broken with
// POLL_MSG; SIGIO when the queue of real-time signals overflowed, and then
// signals were lost.
void OnLeaseSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  LeaseSignalState& state = LeaseSignals();
  state.signalled.store(true);
  if (signal != state.signal || info == nullptr || info->si_code != POLL_IN) {
    GiveUpLeases(state);
    state.broken.store(true);
  }
  errno = savedErrno;
}

// The signals that stop the process from the terminal.  A stopped process
// cannot give up a broken lease, and the other program's open would wait
// for the system's lease-break time: the leases go before the stop.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void OnStopSignal(int signal) {
  const int savedErrno = errno;
  LeaseSignalState& state = LeaseSignals();
  if (GiveUpLeases(state)) {
    state.broken.store(true);
    state.signalled.store(true);
  }
  // Stop as the default action would, and on SIGCONT take the signal again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ours {};
  ::sigaction(signal, &dfl, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(signal);
  ::sigaction(signal, &ours, nullptr);
  errno = savedErrno;
}

// Gives each stop signal whose handler is `from` the handler `to`; one
// that is ignored or handled by someone else is left alone.
void SwitchStopHandlers(void (*from)(int), void (*to)(int), int flags) {
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != from) {
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = to;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    ::sigaction(signal, &sa, nullptr);
  }
}

// Takes the stop signals the process would stop on by default.
void InstallStopHandlers(LeaseSignalState& state) {
  if (state.stopHandlers) return;
  SwitchStopHandlers(SIG_DFL, OnStopSignal, SA_RESTART);
  state.stopHandlers = true;
}

// Puts back the default action of the stop signals taken.
void RemoveStopHandlers(LeaseSignalState& state) {
  if (!state.stopHandlers) return;
  SwitchStopHandlers(OnStopSignal, SIG_DFL, 0);
  state.stopHandlers = false;
}

// Installs the handler for the lease signal and for SIGIO once.  With
// SA_RESTART a system call the signal cuts into is taken up again, so that
// no output or input is cut short by it.
bool Install(LeaseSignalState& state) {
  if (state.installed) return true;
  // Real-time signals queue, so a broken lease is never folded into a
  // notice's signal.
  state.signal = SIGRTMIN;
  struct sigaction sa {};
  sa.sa_sigaction = OnLeaseSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, state.signal);
  sigaddset(&sa.sa_mask, SIGIO);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  if (::sigaction(state.signal, &sa, nullptr) != 0) return false;
  if (::sigaction(SIGIO, &sa, nullptr) != 0) return false;
  state.installed = true;
  return true;
}

// Empties the place of `fd`; true when it held it.
bool Unrecord(LeaseSignalState& state, int fd) {
  for (auto& slot : state.leased) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) {
      state.leaseCount.fetch_sub(1);
      return true;
    }
  }
  return false;
}

}  // namespace

LeaseSignalState& LeaseSignals() {
  // Never destroyed: the handlers may run until the process ends.
  static LeaseSignalState& state = *new LeaseSignalState;
  return state;
}

bool LeaseFile(int fd) {
  LeaseSignalState& state = LeaseSignals();
  if (fd < 0 || !Install(state)) return false;
  if (::fcntl(fd, F_SETSIG, state.signal) != 0) return false;
  for (auto& slot : state.leased) {
    int expected = -1;
    if (!slot.compare_exchange_strong(expected, fd)) continue;
    // Recorded before the lease exists, so that a break the moment it is
    // granted finds it.
    state.leaseCount.fetch_add(1);
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      Unrecord(state, fd);
      return false;
    }
    // A handler that ran in between gave up every lease, this one's place
    // included, before it existed: give it up too.
    if (slot.load() != fd) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      return false;
    }
    InstallStopHandlers(state);
    return true;
  }
  return false;
}

void ForgetDescriptor(int fd) {
  LeaseSignalState& state = LeaseSignals();
  if (fd == state.signalling) state.signalling = -1;
  if (fd < 0 || state.leaseCount.load() == 0) return;
  while (Unrecord(state, fd)) {
  }
}

void UnleaseFile(int fd) {
  LeaseSignalState& state = LeaseSignals();
  if (fd < 0 || state.leaseCount.load() == 0) return;
  const auto& leased = state.leased;
  if (std::none_of(leased.begin(), leased.end(), [fd](const auto& slot) { return slot == fd; })) {
    return;
  }
  // The lease goes before its place, so that it is never held unrecorded.
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ForgetDescriptor(fd);
}

bool SignalNotices(int notice, bool on) {
  LeaseSignalState& state = LeaseSignals();
  if (notice < 0) return false;
  if (on == (state.signalling == notice)) return true;  // as asked already
  const int flags = ::fcntl(notice, F_GETFL);
  if (flags < 0) return false;
  if (!on) {
    state.signalling = -1;
    return ::fcntl(notice, F_SETFL, flags & ~O_ASYNC) == 0;
  }
  if (!Install(state) || ::fcntl(notice, F_SETOWN, ::getpid()) != 0 ||
      ::fcntl(notice, F_SETSIG, state.signal) != 0 ||
      ::fcntl(notice, F_SETFL, flags | O_ASYNC) != 0) {
    return false;
  }
  state.signalling = notice;
  state.signalled.store(true);
  return true;
}

bool NoticesQuiet(int notice) {
  const LeaseSignalState& state = LeaseSignals();
  return notice >= 0 && state.signalling == notice && !state.signalled.load();
}

void BeginNoticeRead() { LeaseSignals().signalled.store(false); }

bool TakeBrokenLeases() { return LeaseSignals().broken.exchange(false); }

void MarkNoticesLost() {
  LeaseSignalState& state = LeaseSignals();
  state.broken.store(true);
  state.signalled.store(true);
}

void GiveUpForWait() {
  LeaseSignalState& state = LeaseSignals();
  if (GiveUpLeases(state)) MarkNoticesLost();
  if (state.signalling >= 0) static_cast<void>(SignalNotices(state.signalling, false));
  RemoveStopHandlers(state);
}

}  // namespace velm
