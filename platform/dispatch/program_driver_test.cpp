#include "platform/dispatch/program_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dispatch {
namespace {

using namespace std::chrono_literals;

// Work posted from another thread wakes the sleeping main thread, runs there
// in posting order, and a task may end the loop.
TEST(ProgramDriver, RunsPostedWorkOnTheDrivingThreadUntilStopped) {
  MainQueue queue;
  ProgramDriver driver(queue);
  std::vector<std::string> log;
  const auto main = std::this_thread::get_id();
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);  // the driver is asleep by now
    queue.post([&] { log.push_back(std::this_thread::get_id() == main ? "a on main" : "a elsewhere"); });
    queue.post([&] {
      log.push_back("b");
      queue.post([&] { log.push_back("never"); });
      driver.stop();
    });
  });
  driver.run();
  poster.join();
  EXPECT_EQ(log, (std::vector<std::string>{"a on main", "b"}));
  EXPECT_TRUE(queue.isMainThread());
}

// Timers on the system clock are waited for in real time, in deadline order,
// and none fires before its deadline, however long the thread was away
// between posting and running (read on the queue's own clock, from before
// the posts: a loaded machine only makes the wait longer).
TEST(ProgramDriver, SleepsUntilTheNextTimer) {
  MainQueue queue;
  ProgramDriver driver(queue);
  std::vector<int> fired;
  const double posted = systemClock()->now();
  double late_at = 0;
  auto late = queue.postAfter(0.04, [&] {
    late_at = systemClock()->now();
    fired.push_back(2);
    driver.stop();
  });
  auto early = queue.postAfter(0.01, [&] { fired.push_back(1); });
  driver.run();
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_GE(late_at - posted, 0.04 - 1e-9);  // seconds in a double round within a nanosecond
}

// A manual clock never moves by itself: a timer on it fires only after the
// clock is moved and the loop is woken by a post.
TEST(ProgramDriver, TimersOnAManualClockWaitForTheTestToMoveIt) {
  MainQueue queue;
  auto clock = std::make_shared<ManualClock>();
  queue.setClock(clock);
  ProgramDriver driver(queue);
  std::atomic<int> ticks{0};
  auto timer = queue.every(30, [&] {
    if (++ticks == 2) driver.stop();
  });
  std::thread mover([&] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(ticks.load(), i);  // asleep although a deadline is pending
      clock->advance(30);
      queue.post([] {});
      // The next move waits for this tick: two moves folded into one turn
      // would fire the timer once and leave the loop asleep for good.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (ticks.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
  });
  driver.run();
  mover.join();
  EXPECT_EQ(ticks.load(), 2);
}

// A stop that comes before the loop starts still ends it.
TEST(ProgramDriver, AStopBeforeRunEndsTheFirstRun) {
  MainQueue queue;
  ProgramDriver driver(queue);
  driver.stop();
  driver.run();
  SUCCEED();
}

}  // namespace
}  // namespace dispatch
