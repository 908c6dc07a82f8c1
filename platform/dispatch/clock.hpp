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
  // Seconds of this clock per real second, for a thread that sleeps until a
  // deadline: 0 for a clock that only moves when a test moves it.
  virtual double rate() const { return 1.0; }
};

// Counts on while the machine sleeps (CLOCK_BOOTTIME), like the platform's
// continuous clock; a retention deadline must not stretch over a suspend.
class SystemClock final : public Clock {
 public:
  double now() const override;
};

// The system clock run `factor` times as fast, for test builds that must see
// minutes of a program's timers pass in seconds.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  double now() const override;
  double rate() const override { return factor_; }

 private:
  double factor_;
  double origin_;
};

// Stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  double rate() const override { return 0.0; }
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  void set(double seconds) { now_.store(seconds); }

 private:
  std::atomic<double> now_;
};

std::shared_ptr<Clock> systemClock();

}  // namespace dispatch
