#pragma once
// The one heartbeat watchdog of the daemon, shared by every connection: from
// the first successful disable it looks every 5 seconds whether more than 30
// seconds have passed since the last heartbeat, and if so runs its timeout
// action (which restores sleep) and starts counting afresh. It keeps looking
// until a restore or a departed client stops it.
//
// Its fields change only on its own serial queue. start, stop and
// recordHeartbeat enter that queue and return once done; callers come from a
// connection's state queue or delivery queue, never the other way round.

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/background.hpp"
#include "platform/dispatch/queue_timers.hpp"

namespace lid_helper {

class HeartbeatWatchdog : public std::enable_shared_from_this<HeartbeatWatchdog> {
 public:
  static constexpr double kTickSeconds = 5;

  // Times come from `timers`' clock; the queue runs on a worker of its own,
  // so that a caller waiting on it never waits for a free worker.
  explicit HeartbeatWatchdog(dispatch::QueueTimers& timers);
  // The timer goes first: it must not post to the queue once its worker is gone.
  ~HeartbeatWatchdog();

  // Set once, before the first start.
  void setOnTimeout(std::function<void()> action);

  void start();
  void stop();
  void recordHeartbeat();

  // For tests: whether the timer runs, and the queue to wait on.
  bool running();
  dispatch::SerialQueue& queue() { return queue_; }

 private:
  void checkTimeout();
  template <typename F>
  void onQueue(F work);

  double lastHeartbeat_;
  std::optional<dispatch::Cancellable> timer_;
  std::unique_ptr<dispatch::BackgroundPool> worker_;
  dispatch::SerialQueue queue_;
  std::function<void()> onTimeout_;
  dispatch::QueueTimers& timers_;
};

}  // namespace lid_helper
