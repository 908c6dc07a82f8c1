#include "daemons/TamselLidHelper/heartbeat_watchdog.hpp"

#include <future>

#include "common/lid_helper/protocol.hpp"

namespace lid_helper {

HeartbeatWatchdog::HeartbeatWatchdog(dispatch::QueueTimers& timers)
    : lastHeartbeat_(timers.now()),
      worker_(std::make_unique<dispatch::BackgroundPool>(1)),
      queue_(kWatchdogQueueLabel, *worker_),
      timers_(timers) {}

HeartbeatWatchdog::~HeartbeatWatchdog() {
  if (timer_) timer_->cancel();
}

template <typename F>
void HeartbeatWatchdog::onQueue(F work) {
  if (queue_.isCurrent()) return work();
  std::promise<void> done;
  queue_.post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void HeartbeatWatchdog::setOnTimeout(std::function<void()> action) {
  onQueue([&] { onTimeout_ = std::move(action); });
}

void HeartbeatWatchdog::start() {
  onQueue([this] {
    if (timer_) return;
    std::weak_ptr<HeartbeatWatchdog> weak = weak_from_this();
    timer_ = timers_.every(queue_, kTickSeconds, [weak] {
      if (auto self = weak.lock()) self->checkTimeout();
    });
  });
}

void HeartbeatWatchdog::stop() {
  onQueue([this] {
    if (timer_) timer_->cancel();
    timer_.reset();
  });
}

void HeartbeatWatchdog::recordHeartbeat() {
  onQueue([this] { lastHeartbeat_ = timers_.now(); });
}

bool HeartbeatWatchdog::running() {
  bool running = false;
  onQueue([&] { running = timer_.has_value(); });
  return running;
}

void HeartbeatWatchdog::checkTimeout() {
  double elapsed = timers_.now() - lastHeartbeat_;
  // Exactly the timeout is not yet a timeout.
  if (elapsed <= LidHelperConstants::heartbeatTimeoutSeconds) return;
  if (onTimeout_) onTimeout_();
  lastHeartbeat_ = timers_.now();
}

}  // namespace lid_helper
