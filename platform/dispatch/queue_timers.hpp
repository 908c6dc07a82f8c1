#pragma once
// Timer sources on serial queues: one-shot and repeating timers whose handler
// runs on the queue they were made for, measured on a replaceable clock as the
// main queue's timers are. A scheduler with a thread of its own sleeps until
// the next deadline (the clock's rate turns it into real time); one without a
// thread posts only when `fireDue` is called, which is how tests drive a
// manual clock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/clock.hpp"

namespace dispatch {

class QueueTimers {
 public:
  using Task = std::function<void()>;

  explicit QueueTimers(std::shared_ptr<Clock> clock = systemClock(), bool ownThread = true);
  // Stops the thread; timers not yet due never fire.
  ~QueueTimers();
  QueueTimers(const QueueTimers&) = delete;
  QueueTimers& operator=(const QueueTimers&) = delete;

  // The process's scheduler, on the system clock, never destroyed.
  static QueueTimers& shared();

  // Any thread. The handler runs on `queue` once the delay has passed; a
  // cancel that comes before it runs stops it, even when it is already posted.
  [[nodiscard]] Cancellable postAfter(const SerialQueue& queue, double delaySeconds, Task task);
  // Any thread. First after one interval, then every interval; a firing that
  // comes late is not made up, the next deadline is taken from then.
  [[nodiscard]] Cancellable every(const SerialQueue& queue, double intervalSeconds, Task task);

  // Swap only while no timer is pending, or deadlines mix two clocks.
  void setClock(std::shared_ptr<Clock> clock);
  std::shared_ptr<Clock> clock() const;
  double now() const;

  // Posts every handler that is due by the clock now, earliest first; returns
  // how many. The thread does the same by itself.
  std::size_t fireDue();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dispatch
