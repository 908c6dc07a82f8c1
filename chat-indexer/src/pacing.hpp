#pragma once
// Processor pacing: the writer may use R nanoseconds of processor time per
// second of wall time (R by resource mode), carries at most 20 ms of
// allowance forward, and pays an overrun back by sleeping.

#include <chrono>
#include <cstdint>
#include <optional>

namespace chat_indexer {

enum class ResourceMode : std::uint8_t { Migration = 0, Background = 1, Updates = 2, Paused = 3 };

// Nanoseconds of processor time per second of wall time; 0 for paused.
std::uint64_t processor_rate(ResourceMode mode);

class CpuPacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::int64_t kCreditCap = 20'000'000;

  CpuPacer(ResourceMode mode, Instant now, std::chrono::nanoseconds cpu) { reset(mode, now, cpu); }

  // A mode other than the last one seen starts afresh with full credit.
  void observe_mode(ResourceMode mode, Instant now, std::chrono::nanoseconds cpu);
  // One pacing step: nullopt to go on, else how long to sleep before the
  // next step.
  std::optional<std::chrono::nanoseconds> step(Instant now, std::chrono::nanoseconds cpu);

  ResourceMode mode() const { return mode_; }
  __int128 credit() const { return credit_; }

 private:
  void reset(ResourceMode mode, Instant now, std::chrono::nanoseconds cpu);

  ResourceMode mode_ = ResourceMode::Paused;
  Instant wall_mark_;
  std::chrono::nanoseconds cpu_mark_{0};
  __int128 credit_ = kCreditCap;
};

}  // namespace chat_indexer
