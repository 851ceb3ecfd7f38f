#include "driver/driver_state.h"

#include "common/env.h"
#include "common/run_locks.h"

namespace velm {
namespace {

// Defined at namespace scope (not as a function-local static) so that the
// signal handler reaches it without an initialisation guard.
DriverState state;

void OnInterrupt(int) { state.interruptFlag = 1; }

}  // namespace

DriverState& Driver() { return state; }

void ResetDriver() {
  state.inputFileName = nullptr;
  state.inputStream = stdin;
  state.verbose = 0;
  state.displayMode = 0;
  state.delimiter = " ";
  state.statementCounter = 0;
  state.interruptFlag = 0;
  state.currentStatement = {};
  state.outputFailureReported = false;
  state.reader.Reset();
}

void InstallInterruptHandler() { CurrentEnv().InstallInterrupt(&OnInterrupt); }

void RestoreInterruptHandler() { CurrentEnv().RestoreInterrupt(); }

bool ReleaseLocksIfInputIdle() {
  RunLocks& locks = TheRunLocks();
  if (locks.held() == 0 || state.reader.InputPending(state.inputStream)) return false;
  locks.ReleaseAll();
  return true;
}

int TakeInterrupt() {
  int taken = state.interruptFlag;
  state.interruptFlag = 0;
  return taken;
}

}  // namespace velm
