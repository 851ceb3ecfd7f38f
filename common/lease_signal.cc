#include "common/lease_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace velm {
namespace {

// The real-time signal the leases and the notice descriptor send.  Real-time
// signals queue, so a broken lease is never folded into a notice's signal;
// should the queue overflow, the system sends SIGIO instead, which is taken
// as a broken lease (the safe reading).
int LeaseSignalNumber() { return SIGRTMIN; }

void GiveUpLeases(LeaseSignalState& state) {
  for (auto& slot : state.leased) {
    const int fd = slot.exchange(-1);
    if (fd >= 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      state.leaseCount.fetch_sub(1);
    }
  }
  state.broken.store(true);
}

// Runs on the signal: only async-signal-safe calls.  A notice queued on the
// notice descriptor arrives with the band POLL_IN; a lease being broken with
// POLL_MSG.
void OnLeaseSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  LeaseSignalState& state = LeaseSignals();
  state.signalled.store(true);
  if (signal != LeaseSignalNumber() || info == nullptr || info->si_code != POLL_IN) {
    GiveUpLeases(state);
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
  GiveUpLeases(state);
  state.signalled.store(true);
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

// Takes the stop signals the process would stop on by default; one that is
// ignored or handled by someone else is left alone.
void InstallStopHandlers() {
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signal, &sa, nullptr);
  }
}

// Installs the handler for the lease signal and for SIGIO once, and the
// stop handlers.  With SA_RESTART a system call the signal cuts into goes
// on as if it had not come.
bool Install(LeaseSignalState& state) {
  if (state.installed) return true;
  struct sigaction sa {};
  sa.sa_sigaction = OnLeaseSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, LeaseSignalNumber());
  sigaddset(&sa.sa_mask, SIGIO);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  if (::sigaction(LeaseSignalNumber(), &sa, nullptr) != 0) return false;
  if (::sigaction(SIGIO, &sa, nullptr) != 0) return false;
  InstallStopHandlers();
  state.installed = true;
  return true;
}

}  // namespace

LeaseSignalState& LeaseSignals() {
  // Never destroyed: the handler may run until the process ends.
  static LeaseSignalState& state = *new LeaseSignalState;
  return state;
}

bool LeaseFile(int fd) {
  LeaseSignalState& state = LeaseSignals();
  if (fd < 0 || !Install(state)) return false;
  if (::fcntl(fd, F_SETSIG, LeaseSignalNumber()) != 0) return false;
  for (auto& slot : state.leased) {
    int expected = -1;
    if (!slot.compare_exchange_strong(expected, fd)) continue;
    // Entered before the lease exists, so that a break the moment it is
    // granted finds it.
    state.leaseCount.fetch_add(1);
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return true;
    expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) state.leaseCount.fetch_sub(1);
    return false;
  }
  return false;
}

void UnleaseFile(int fd) {
  LeaseSignalState& state = LeaseSignals();
  if (fd < 0 || state.leaseCount.load() == 0) return;
  for (auto& slot : state.leased) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) {
      state.leaseCount.fetch_sub(1);
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  }
}

void ForgetDescriptor(int fd) {
  LeaseSignalState& state = LeaseSignals();
  if (fd == state.signalling) state.signalling = -1;
  if (fd < 0 || state.leaseCount.load() == 0) return;
  for (auto& slot : state.leased) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) state.leaseCount.fetch_sub(1);
  }
}

bool SignalNotices(int notice, bool on) {
  LeaseSignalState& state = LeaseSignals();
  if (notice < 0) return false;
  const int flags = ::fcntl(notice, F_GETFL);
  if (flags < 0) return false;
  if (!on) {
    if (state.signalling == notice) state.signalling = -1;
    return ::fcntl(notice, F_SETFL, flags & ~O_ASYNC) == 0;
  }
  if (!Install(state) || ::fcntl(notice, F_SETOWN, ::getpid()) != 0 ||
      ::fcntl(notice, F_SETSIG, LeaseSignalNumber()) != 0 ||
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

}  // namespace velm
