#include "platform/dispatch/program_driver.hpp"

#include <chrono>

namespace dispatch {

ProgramDriver::ProgramDriver(MainQueue& queue) : queue_(queue) {}

ProgramDriver::~ProgramDriver() { queue_.setWaker(nullptr); }

void ProgramDriver::run() {
  queue_.bindToCurrentThread();
  // The waker holds the signal, not the driver: a thread posting while the
  // driver goes away pokes a signal nobody waits for.
  queue_.setWaker([signal = signal_] {
    std::lock_guard lock(signal->mutex);
    signal->poked = true;
    signal->wake.notify_one();
  });
  for (;;) {
    {
      std::unique_lock lock(signal_->mutex);
      if (signal_->stopped) break;
      signal_->poked = false;
    }
    if (queue_.hasReadyWork()) {
      queue_.runTurn();
      continue;
    }
    std::unique_lock lock(signal_->mutex);
    auto woken = [&] { return signal_->poked || signal_->stopped; };
    auto deadline = queue_.nextDeadline();
    const double rate = queue_.clock()->rate();
    if (!deadline || rate <= 0) {
      signal_->wake.wait(lock, woken);
      continue;
    }
    const double wait = std::max(0.0, (*deadline - queue_.now()) / rate);
    signal_->wake.wait_for(lock, std::chrono::duration<double>(wait), woken);
  }
  queue_.setWaker(nullptr);
  std::lock_guard lock(signal_->mutex);
  signal_->stopped = false;  // a later run() runs again
}

void ProgramDriver::stop() {
  std::lock_guard lock(signal_->mutex);
  signal_->stopped = true;
  signal_->wake.notify_one();
}

}  // namespace dispatch
