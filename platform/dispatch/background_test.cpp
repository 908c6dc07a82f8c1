#include "platform/dispatch/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace dispatch
