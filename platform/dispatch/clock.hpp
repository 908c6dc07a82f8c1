#pragma once
// The one monotonic clock of the UI side: timers, animations and retention
// deadlines all read it, so a test can swap in a clock it moves by hand.

#include <atomic>
#include <memory>

namespace dispatch {

// Seconds since an arbitrary origin; never goes backwards.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

// Counts on while the machine sleeps (CLOCK_BOOTTIME), like the platform's
// continuous clock; a retention deadline must not stretch over a suspend.
class SystemClock final : public Clock {
 public:
  double now() const override;
};

// Stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  void set(double seconds) { now_.store(seconds); }

 private:
  std::atomic<double> now_;
};

std::shared_ptr<Clock> systemClock();

}  // namespace dispatch
