#include "platform/dispatch/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dispatch {
namespace {

struct MainQueueTest : ::testing::Test {
  MainQueue queue;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> log;
  void SetUp() override {
    queue.bindToCurrentThread();
    queue.setClock(clock);
  }
};

TEST_F(MainQueueTest, TasksPostedDuringATurnRunInTheNextTurn) {
  queue.post([&] {
    log.push_back("a");
    queue.post([&] { log.push_back("c"); });
  });
  queue.post([&] { log.push_back("b"); });
  EXPECT_EQ(queue.runTurn(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.hasReadyWork());
  EXPECT_EQ(queue.runTurn(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(queue.hasReadyWork());
}

TEST_F(MainQueueTest, TaskPostedFromAnotherThreadRunsOnTheMainThread) {
  std::atomic<bool> ranOnMain{false};
  std::thread::id ranOn;
  bool posterSawMain = true;
  std::thread worker([&] {
    posterSawMain = queue.isMainThread();
    queue.post([&] {
      ranOn = std::this_thread::get_id();
      ranOnMain = queue.isMainThread();
    });
  });
  worker.join();
  EXPECT_FALSE(posterSawMain);
  EXPECT_EQ(queue.runTurn(), 1u);
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MainQueueTest, WakerIsCalledForPostsAndTimers) {
  std::atomic<int> wakes{0};
  queue.setWaker([&] { ++wakes; });
  queue.post([] {});
  auto t = queue.postAfter(1, [] {});
  EXPECT_EQ(wakes, 2);
  queue.setWaker(nullptr);
  queue.post([] {});
  EXPECT_EQ(wakes, 2);
}

TEST_F(MainQueueTest, TimersFireWhenDueInDeadlineOrder) {
  auto late = queue.postAfter(0.5, [&] { log.push_back("late"); });
  auto early = queue.postAfter(0.2, [&] { log.push_back("early"); });
  auto same = queue.postAfter(0.2, [&] { log.push_back("same-deadline-second"); });
  EXPECT_EQ(queue.runTurn(), 0u);
  ASSERT_TRUE(queue.nextDeadline());
  EXPECT_DOUBLE_EQ(*queue.nextDeadline(), clock->now() + 0.2);
  clock->advance(0.2);
  EXPECT_EQ(queue.runTurn(), 2u);
  clock->advance(1);
  queue.runTurn();
  EXPECT_EQ(log, (std::vector<std::string>{"early", "same-deadline-second", "late"}));
  EXPECT_FALSE(queue.nextDeadline());
}

TEST_F(MainQueueTest, CancelledOrDroppedTimersNeverFire) {
  auto kept = queue.postAfter(0.1, [&] { log.push_back("kept"); });
  auto cancelled = queue.postAfter(0.1, [&] { log.push_back("cancelled"); });
  cancelled.cancel();
  {
    auto dropped = queue.postAfter(0.1, [&] { log.push_back("dropped"); });
  }
  clock->advance(1);
  queue.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
}

TEST_F(MainQueueTest, ATaskCanCancelATimerDueInTheSameTurn) {
  Cancellable second;
  auto first = queue.postAfter(0.1, [&] {
    log.push_back("first");
    second.cancel();
  });
  second = queue.postAfter(0.1, [&] { log.push_back("second"); });
  clock->advance(0.1);
  queue.runTurn();
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
}

TEST_F(MainQueueTest, RepeatingTimerFiresOncePerDueTurnAndStopsWhenCancelled) {
  int fired = 0;
  Cancellable handle;
  handle = queue.every(1.0, [&] {
    if (++fired == 3) handle.cancel();
  });
  clock->advance(0.5);
  queue.runTurn();
  EXPECT_EQ(fired, 0);
  clock->advance(0.5);
  queue.runTurn();
  EXPECT_EQ(fired, 1);
  clock->advance(5);  // missed firings are not made up
  queue.runTurn();
  EXPECT_EQ(fired, 2);
  clock->advance(1);
  queue.runTurn();
  EXPECT_EQ(fired, 3);
  clock->advance(10);
  queue.runUntilIdle();
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(queue.nextDeadline());
}

TEST_F(MainQueueTest, TimerHandleOutlivesItsQueue) {
  Cancellable handle;
  {
    MainQueue shortLived;
    handle = shortLived.postAfter(1, [] {});
  }
  handle.cancel();  // must not touch the destroyed queue
  SUCCEED();
}

TEST_F(MainQueueTest, RunUntilIdleIsBoundedForSelfRepostingWork) {
  std::function<void()> again = [&] { queue.post(again); };
  queue.post(again);
  EXPECT_EQ(queue.runUntilIdle(50), 50u);
  queue.discardPending();
  EXPECT_FALSE(queue.hasReadyWork());
}

TEST_F(MainQueueTest, ManyThreadsPostingKeepEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue.post([&, t, i] { seen[t].push_back(i); });
    });
  for (auto& th : threads) th.join();
  queue.runUntilIdle();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(MainQueueShared, SystemClockIsMonotonic) {
  auto clock = systemClock();
  double a = clock->now();
  double b = clock->now();
  EXPECT_LE(a, b);
  EXPECT_GT(a, 0);
}

}  // namespace
}  // namespace dispatch
