#pragma once
// Drives the main queue from a program's own main thread, the way the
// platform's run loop does for an application: the thread sleeps until work
// is posted (the queue's waker) or the next timer falls due, then runs one
// turn, until stopped. The node driver (node_driver.hpp) does the same job
// inside node's event loop; a program without node uses this one.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/main_queue.hpp"

namespace dispatch {

class ProgramDriver {
 public:
  explicit ProgramDriver(MainQueue& queue = MainQueue::main());
  ~ProgramDriver();
  ProgramDriver(const ProgramDriver&) = delete;
  ProgramDriver& operator=(const ProgramDriver&) = delete;

  // On the thread that becomes the main thread: runs turns until stop().
  // Timers wait in the clock's own seconds (a clock whose rate is 0 moves
  // only when a test moves it, and whoever moves it posts to wake the loop).
  void run();
  // Any thread, also from a task: run() returns after the current turn.
  void stop();

 private:
  struct Signal {
    std::mutex mutex;
    std::condition_variable wake;
    bool poked = false;
    bool stopped = false;
  };
  MainQueue& queue_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
};

}  // namespace dispatch
