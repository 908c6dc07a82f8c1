#include "platform/dispatch/clock.hpp"

#include <time.h>

namespace dispatch {

double SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

ScaledClock::ScaledClock(double factor) : factor_(factor > 0 ? factor : 1.0), origin_(SystemClock().now()) {}

double ScaledClock::now() const { return origin_ + (SystemClock().now() - origin_) * factor_; }

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace dispatch
