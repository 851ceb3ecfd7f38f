#include "driver/driver_state.h"

#include <gtest/gtest.h>

#include <csignal>

namespace velm {
namespace {

void (*CurrentSigintHandler())(int) {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

// The handler only sets the flag, stays in force for every later Ctrl-C, and
// gives way to the previous handler on restore.
TEST(Interrupt, HandlerSetsTheFlagForEveryCtrlCUntilRestored) {
  ResetDriver();
  auto* before = CurrentSigintHandler();
  InstallInterruptHandler();
  EXPECT_EQ(TakeInterrupt(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(std::raise(SIGINT), 0);  // a reset handler would end the test program here
    EXPECT_EQ(Driver().interruptFlag, 1);
    EXPECT_EQ(TakeInterrupt(), 1);
    EXPECT_EQ(TakeInterrupt(), 0);
  }
  RestoreInterruptHandler();
  EXPECT_EQ(CurrentSigintHandler(), before);
}

TEST(DriverState, InitialSettings) {
  Driver().verbose = 1;
  Driver().displayMode = 6;
  Driver().delimiter = ",";
  Driver().statementCounter = 12;
  ResetDriver();
  const DriverState& d = Driver();
  EXPECT_EQ(d.inputFileName, nullptr);
  EXPECT_EQ(d.inputStream, stdin);
  EXPECT_EQ(d.verbose, 0);
  EXPECT_EQ(d.displayMode, 0);
  EXPECT_EQ(d.delimiter, " ");
  EXPECT_EQ(d.statementCounter, 0);
  EXPECT_EQ(d.interruptFlag, 0);
  EXPECT_GE(d.messageBuffer.size(), 4096u + 64u);
}

}  // namespace
}  // namespace velm
