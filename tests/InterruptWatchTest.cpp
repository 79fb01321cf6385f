// Stopping on a signal, as the main thread sees it: a stop signal that came
// before the program began to end by itself is still taken, and a main thread
// whose wait for Enter a stop key cut short (a Windows console read) ends the
// run as interrupted instead of taking it for Enter. Real signals, sent to the
// process; the endings run in a child process of their own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app/stop/InterruptWatch.h"
#include "app/stop/RunStop.h"
#include "platform/StopSignals.h"

namespace {

TEST(StopSignals, SignalThatCameBeforeTheWakeIsStillTaken) {
  std::unique_ptr<CStopSignals> pSignals = CStopSignals::Take();
  ASSERT_NE(pSignals, nullptr);
  // To this thread, which has it blocked: it waits for the signal descriptor.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  pSignals->Wake();
  EXPECT_EQ(pSignals->Wait(0), SIGTERM);
  EXPECT_EQ(pSignals->Wait(0), -1) << "taken once; the wake still holds";
}

class InterruptWatchDeathTest : public testing::Test {
 protected:
  InterruptWatchDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptWatchDeathTest, ReadCutShortEndsAsInterruptedOnceTheSignalComes) {
  EXPECT_EXIT(
      {
        CRunStop stop;
        CInterruptWatch watch(stop);
        kill(getpid(), SIGINT);
        EndWhenInterrupted(stop, INTERRUPT_SIGNAL_WAIT_MS);
        std::_Exit(0);  // taken for Enter
      },
      testing::ExitedWithCode(128 + SIGINT), "interrupted by SIGINT");
}

TEST_F(InterruptWatchDeathTest, ReadCutShortWithoutASignalEndsTheWait) {
  EXPECT_EXIT(
      {
        CRunStop stop;
        CInterruptWatch watch(stop);
        EndWhenInterrupted(stop, 50);
        std::_Exit(7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
