#include "platform/dispatch/queue_timers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {
namespace {

// A scheduler without a thread on a clock moved by hand: the test decides
// when deadlines pass, and waits on the queue for what was posted.
struct QueueTimersTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  QueueTimers timers{clock, false};
  SerialQueue queue{"test.timers"};
  std::mutex mutex;
  std::vector<std::string> log;

  QueueTimers::Task note(std::string what) {
    return [this, what] {
      EXPECT_TRUE(queue.isCurrent());
      std::lock_guard lock(mutex);
      log.push_back(what);
    };
  }
  std::vector<std::string> advance(double seconds) {
    clock->advance(seconds);
    timers.fireDue();
    queue.sync();
    std::lock_guard lock(mutex);
    return log;
  }
};

TEST_F(QueueTimersTest, OneShotsFireOnTheirQueueInDeadlineOrderOnce) {
  auto late = timers.postAfter(queue, 3, note("late"));
  auto early = timers.postAfter(queue, 1, note("early"));
  auto same = timers.postAfter(queue, 1, note("same deadline, made later"));
  EXPECT_TRUE(advance(0.999).empty());
  EXPECT_EQ(advance(0.001), (std::vector<std::string>{"early", "same deadline, made later"}));
  EXPECT_EQ(advance(5), (std::vector<std::string>{"early", "same deadline, made later", "late"}));
  EXPECT_EQ(advance(100).size(), 3u);
}

TEST_F(QueueTimersTest, CancelBeforeFiringOrAfterPostingStopsTheHandler) {
  auto cancelled = timers.postAfter(queue, 1, note("cancelled"));
  auto dropped = std::make_unique<Cancellable>(timers.postAfter(queue, 1, note("dropped")));
  auto kept = timers.postAfter(queue, 1, note("kept"));
  cancelled.cancel();
  dropped.reset();
  EXPECT_EQ(advance(2), (std::vector<std::string>{"kept"}));

  // Due and posted, but the queue is busy: the cancel still wins.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue.post([released] { released.wait(); });
  auto posted = timers.postAfter(queue, 1, note("posted"));
  clock->advance(1);
  EXPECT_EQ(timers.fireDue(), 1u);
  posted.cancel();
  release.set_value();
  queue.sync();
  EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
}

TEST_F(QueueTimersTest, RepeatingTimerFiresEveryIntervalUntilCancelled) {
  auto tick = timers.every(queue, 5, note("tick"));
  EXPECT_TRUE(advance(4.9).empty());
  EXPECT_EQ(advance(0.1).size(), 1u);
  EXPECT_EQ(advance(5).size(), 2u);
  // A long silence is not made up with a burst.
  EXPECT_EQ(advance(60).size(), 3u);
  EXPECT_EQ(advance(5).size(), 4u);
  tick.cancel();
  EXPECT_EQ(advance(50).size(), 4u);
}

TEST(QueueTimersThread, ThreadWaitsOnAFastClockAndFires) {
  // Ten times real speed: a two-second timer fires after about 0.2 s.
  QueueTimers timers(std::make_shared<ScaledClock>(10.0));
  SerialQueue queue("test.timers.thread");
  std::promise<double> fired;
  double start = timers.now();
  auto timer = timers.postAfter(queue, 2, [&] { fired.set_value(timers.now()); });
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(future.get() - start, 2.0);
}

}  // namespace
}  // namespace dispatch
