#pragma once
// Host time (mach_absolute_time and mach_timebase_info): ticks of the
// monotonic clock and the fraction that turns ticks into nanoseconds. The
// timebase is settable so that tests can run with one that is not 1/1 (the
// platform's Apple-silicon value is 125/3), where integer and rounded
// conversions differ.

#include <cstdint>

namespace coreaudio {

struct TimebaseInfo {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
};

TimebaseInfo hostTimebase();
// Before the first reader, or readers disagree on the unit.
void setHostTimebase(TimebaseInfo timebase);

std::uint64_t nanosToHostTime(std::uint64_t nanos);
std::uint64_t hostTimeToNanos(std::uint64_t hostTime);
// Now, on the monotonic clock.
std::uint64_t currentHostTime();
std::uint64_t monotonicNanos();

}  // namespace coreaudio
