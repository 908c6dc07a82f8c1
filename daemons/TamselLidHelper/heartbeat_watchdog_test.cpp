#include "daemons/TamselLidHelper/heartbeat_watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lid_helper {
namespace {

// The watchdog on a clock moved by hand, its ticks fired by the test.
struct WatchdogTest : ::testing::Test {
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
  dispatch::QueueTimers timers{clock, false};
  std::shared_ptr<HeartbeatWatchdog> watchdog = std::make_shared<HeartbeatWatchdog>(timers);
  std::atomic<int> timeouts{0};

  void SetUp() override {
    watchdog->setOnTimeout([this] { ++timeouts; });
  }
  // Moves the clock in steps of at most one tick, firing each tick as it comes.
  int after(double seconds) {
    while (seconds > 1e-9) {
      double step = std::min(seconds, 0.5);
      clock->advance(step);
      seconds -= step;
      timers.fireDue();
      watchdog->queue().sync();
    }
    return timeouts;
  }
};

TEST_F(WatchdogTest, ExactlyThirtySecondsIsNoTimeoutTheNextTickIs) {
  watchdog->start();
  watchdog->recordHeartbeat();
  // Ticks at 5, 10, ... 30 seconds after the heartbeat: 30 is not more than 30.
  EXPECT_EQ(after(30), 0);
  EXPECT_EQ(after(4.9), 0);
  EXPECT_EQ(after(0.1), 1);
}

TEST_F(WatchdogTest, FiresBetweenThirtyAndThirtyFiveSecondsAfterAMidTickHeartbeat) {
  watchdog->start();
  after(2);
  watchdog->recordHeartbeat();  // ticks fall 3, 8, ... 33 seconds after it
  EXPECT_EQ(after(32.5), 0);
  EXPECT_EQ(after(0.5), 1);
}

TEST_F(WatchdogTest, SilenceRepeatsTheTimeoutAfterEachFurtherPeriodHeartbeatsKeepItQuiet) {
  watchdog->start();
  watchdog->recordHeartbeat();
  for (int i = 0; i < 10; ++i) {
    after(20);
    watchdog->recordHeartbeat();
  }
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(after(35), 1);
  EXPECT_EQ(after(35), 2);
  EXPECT_TRUE(watchdog->running());
}

TEST_F(WatchdogTest, StopEndsTheTicksStartTwiceMakesOneTimer) {
  watchdog->start();
  watchdog->start();
  watchdog->recordHeartbeat();
  EXPECT_EQ(after(35), 1);  // one timer: one timeout, not two
  watchdog->stop();
  EXPECT_FALSE(watchdog->running());
  EXPECT_EQ(after(200), 1);
  // Before any start nothing watches either.
  auto fresh = std::make_shared<HeartbeatWatchdog>(timers);
  fresh->setOnTimeout([this] { ++timeouts; });
  fresh->recordHeartbeat();
  EXPECT_EQ(after(100), 1);
}

}  // namespace
}  // namespace lid_helper
