#include "platform/dispatch/background.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace dispatch {
namespace {

TEST(BackgroundPool, RunsEveryTaskOnWorkerThreads) {
  BackgroundPool pool(3);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> count{0};
  for (int i = 0; i < 200; ++i)
    pool.post([&] {
      ++count;
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    });
  pool.waitIdle();
  EXPECT_EQ(count, 200);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(threads.size(), 3u);
}

TEST(BackgroundPool, DestructionRunsWhatIsStillQueued) {
  std::atomic<int> count{0};
  {
    BackgroundPool pool(1);
    for (int i = 0; i < 50; ++i) pool.post([&] { ++count; });
  }
  EXPECT_EQ(count, 50);
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
  BackgroundPool pool(4);
  SerialQueue queue("test.serial", pool);
  std::vector<int> order;  // unguarded on purpose: a serial queue needs no lock
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 300; ++i)
    queue.post([&, i] {
      if (++inside > 1) overlapped = true;
      order.push_back(i);
      --inside;
    });
  queue.sync();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, TwoQueuesRunSideBySideAndKnowTheirThread) {
  BackgroundPool pool(2);
  SerialQueue a("a", pool), b("b", pool);
  std::atomic<bool> aCurrentInA{false}, bCurrentInA{true};
  a.post([&] {
    aCurrentInA = a.isCurrent();
    bCurrentInA = b.isCurrent();
  });
  a.sync();
  b.sync();
  EXPECT_TRUE(aCurrentInA);
  EXPECT_FALSE(bCurrentInA);
  EXPECT_FALSE(a.isCurrent());
}

TEST(SerialQueue, TasksPostedBeforeDestructionStillRun) {
  BackgroundPool pool(1);
  std::atomic<int> count{0};
  {
    SerialQueue queue("short", pool);
    for (int i = 0; i < 20; ++i) queue.post([&] { ++count; });
  }
  pool.waitIdle();
  EXPECT_EQ(count, 20);
}

// A lane of tasks that block (a decoder that never finishes) holds only its
// width of the pool: the rest of the pool still runs other work, and the
// lane's own tasks start in order once earlier ones end.
TEST(LimitedQueue, HoldsNoMoreThanItsWidthOfThePool) {
  for (unsigned width : {1u, 2u, 3u}) {
    SCOPED_TRACE(width);
    BackgroundPool pool(width + 1);
    LimitedQueue lane("test.lane", width, pool);
    std::mutex m;
    std::condition_variable changed;
    bool release = false;
    int inside = 0, most = 0;
    std::vector<int> started;
    constexpr int kTasks = 12;
    for (int i = 0; i < kTasks; ++i)
      lane.post([&, i] {
        std::unique_lock lock(m);
        started.push_back(i);
        most = std::max(most, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --inside;
      });
    {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return inside == static_cast<int>(width); });
    }
    // Every lane task so far blocks; the pool's other user is not starved.
    std::promise<void> other;
    pool.post([&] { other.set_value(); });
    other.get_future().wait();
    {
      std::lock_guard lock(m);
      EXPECT_EQ(started.size(), width);
      release = true;
    }
    changed.notify_all();
    pool.waitIdle();
    EXPECT_EQ(most, static_cast<int>(width));
    ASSERT_EQ(started.size(), static_cast<std::size_t>(kTasks));
    // Each once; a width of one runs them in the order posted.
    if (width == 1) {
      for (int i = 0; i < kTasks; ++i) EXPECT_EQ(started[static_cast<std::size_t>(i)], i);
    }
    std::sort(started.begin(), started.end());
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(started[static_cast<std::size_t>(i)], i);
  }
}

TEST(LimitedQueue, ManyPostersLoseNoTask) {
  BackgroundPool pool(4);
  LimitedQueue lane("test.many", 2, pool);
  std::atomic<int> count{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) lane.post([&] { ++count; });
    });
  for (auto& t : posters) t.join();
  pool.waitIdle();
  EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace dispatch
