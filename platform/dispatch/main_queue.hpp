#pragma once
// The main queue: work for the thread that owns the user interface. In the
// host that is its JavaScript thread, and the queue is driven by the host's
// event loop (see node_driver.hpp); in C++ tests the test pumps it by hand.
//
// A turn runs the tasks that were queued when it began, then the timers that
// are due; whatever those post runs in a later turn, never in the same one.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/clock.hpp"

namespace dispatch {

class MainQueue {
 public:
  using Task = std::function<void()>;

  MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // The process's main queue, which every UI library here posts to.
  static MainQueue& main();

  // The calling thread becomes the main thread (the addon's loading thread).
  void bindToCurrentThread();
  bool isMainThread() const;

  // Any thread. Runs in a later turn, in posting order.
  void post(Task task);
  // Any thread. A one-shot timer; dropping or cancelling the handle stops it.
  [[nodiscard]] Cancellable postAfter(double delaySeconds, Task task);
  // Any thread. Fires every interval until cancelled; late firings are not
  // made up, the next deadline is taken from now.
  [[nodiscard]] Cancellable every(double intervalSeconds, Task task);

  // Main thread. Runs one turn; returns how many tasks and timers ran.
  std::size_t runTurn();
  // Main thread. Runs turns while something is ready now (posted tasks or
  // due timers), at most maxTurns; timers in the future are left waiting.
  std::size_t runUntilIdle(std::size_t maxTurns = 10000);
  // Whether a turn now would run something.
  bool hasReadyWork() const;
  // The earliest deadline among live timers.
  std::optional<double> nextDeadline() const;

  // The clock timers are measured against. Swap it only on the main thread
  // while no timer is pending, or deadlines mix two clocks.
  void setClock(std::shared_ptr<Clock> clock);
  std::shared_ptr<Clock> clock() const;
  double now() const;

  // Called from the posting thread whenever work arrives or a new earliest
  // deadline appears; the driver wakes the main thread with it.
  void setWaker(std::function<void()> waker);

  // Drops pending tasks and timers, keeps the thread binding and the clock.
  void discardPending();

 private:
  struct TimerState;
  struct TimerEntry {
    double deadline;
    std::uint64_t sequence;
    std::shared_ptr<TimerState> state;
  };
  Cancellable addTimer(double delay, double interval, Task task);
  void wake();

  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::vector<TimerEntry> timers_;  // kept as a min-heap by (deadline, sequence)
  std::uint64_t sequence_ = 0;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::function<void()>> waker_;
  std::thread::id mainThread_;
};

// Shorthands for the process's main queue.
inline bool isMainThread() { return MainQueue::main().isMainThread(); }
// Whether the caller is the process's initial thread, the one the platform's
// user interface runs on. A host's worker threads may load an addon too; only
// this thread may bind the main queue or touch windows.
bool isInitialThread();
inline void postToMain(MainQueue::Task task) { MainQueue::main().post(std::move(task)); }

}  // namespace dispatch
