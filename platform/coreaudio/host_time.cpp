#include "platform/coreaudio/host_time.hpp"

#include <atomic>
#include <ctime>

namespace coreaudio {

namespace {
std::atomic<std::uint64_t> g_timebase{(std::uint64_t(1) << 32) | 1};  // numer << 32 | denom
}

TimebaseInfo hostTimebase() {
  std::uint64_t packed = g_timebase.load();
  return {static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

void setHostTimebase(TimebaseInfo timebase) {
  if (timebase.numer == 0 || timebase.denom == 0) return;
  g_timebase.store((std::uint64_t(timebase.numer) << 32) | timebase.denom);
}

std::uint64_t nanosToHostTime(std::uint64_t nanos) {
  TimebaseInfo tb = hostTimebase();
  return static_cast<std::uint64_t>((unsigned __int128)nanos * tb.denom / tb.numer);
}

std::uint64_t hostTimeToNanos(std::uint64_t hostTime) {
  TimebaseInfo tb = hostTimebase();
  return static_cast<std::uint64_t>((unsigned __int128)hostTime * tb.numer / tb.denom);
}

std::uint64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

std::uint64_t currentHostTime() { return nanosToHostTime(monotonicNanos()); }

}  // namespace coreaudio
