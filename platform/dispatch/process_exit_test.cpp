#include "platform/dispatch/process_exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace dispatch {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A child that waits until killed; its pidfd is the test's.
struct Child {
  pid_t pid = ::fork();
  int pidfd = -1;
  Child() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    pidfd = pidfd_open(pid);
  }
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
  ~Child() {
    end();
    if (pidfd >= 0) ::close(pidfd);
  }
};

TEST(ProcessExitSource, FiresOnceOnTheQueueWhenTheProcessExits) {
  Child child;
  ASSERT_GE(child.pidfd, 0);
  SerialQueue queue("test.exit");
  std::atomic<int> fired{0};
  std::promise<bool> onQueue;
  auto source = ProcessExitSource::watch(child.pidfd, queue, [&] {
    if (fired++ == 0) onQueue.set_value(queue.isCurrent());
  });
  ASSERT_TRUE(source.active());
  queue.sync();
  EXPECT_EQ(fired, 0);
  child.end();
  auto future = onQueue.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(future.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.sync();
  EXPECT_EQ(fired, 1);
}

TEST(ProcessExitSource, AProcessAlreadyGoneFiresAtOnceAndOnceOnly) {
  Child child;
  child.end();
  MainQueue main;
  main.bindToCurrentThread();
  int fired = 0;
  auto source = ProcessExitSource::watch(child.pidfd, main, [&] { ++fired; });
  for (int i = 0; i < 60000 && fired == 0; ++i) {
    main.runUntilIdle();
    if (fired == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(fired, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  main.runUntilIdle();
  EXPECT_EQ(fired, 1);
}

TEST(ProcessExitSource, CancelBeforeTheExitOrBeforeDeliveryStopsIt) {
  SerialQueue queue("test.exit.cancel");
  std::atomic<int> fired{0};
  {
    Child child;
    auto source = ProcessExitSource::watch(child.pidfd, queue, [&] { ++fired; });
    source.cancel();
    child.end();
  }
  // Exited before arming and delivered to a main queue nobody pumps yet: the
  // cancel comes between posting and running.
  Child gone;
  gone.end();
  MainQueue main;
  main.bindToCurrentThread();
  auto source = ProcessExitSource::watch(gone.pidfd, main, [&] { ++fired; });
  for (int i = 0; i < 60000 && !main.hasReadyWork(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  source.cancel();
  main.runUntilIdle();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.sync();
  EXPECT_EQ(fired, 0);
}

TEST(ProcessExitSource, ADescriptorThatIsNoPidfdGivesNoSource) {
  SerialQueue queue("test.exit.bad");
  EXPECT_FALSE(ProcessExitSource::watch(-1, queue, [] {}).active());
}

}  // namespace
}  // namespace dispatch
