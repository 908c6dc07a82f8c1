#include "chat-indexer/src/pacing.hpp"

namespace chat_indexer {

namespace {
using i128 = __int128;
using u128 = unsigned __int128;
constexpr u128 kU128Max = ~u128{0};
constexpr i128 kI128Max = static_cast<i128>(kU128Max >> 1);
constexpr i128 kI128Min = -kI128Max - 1;
}  // namespace

std::uint64_t processor_rate(ResourceMode mode) {
  switch (mode) {
    case ResourceMode::Migration: return 10'000'000;
    case ResourceMode::Background: return 20'000'000;
    case ResourceMode::Updates: return 10'000'000;
    case ResourceMode::Paused: break;
  }
  return 0;
}

void CpuPacer::reset(ResourceMode mode, Instant now, std::chrono::nanoseconds cpu) {
  mode_ = mode;
  wall_mark_ = now;
  cpu_mark_ = cpu;
  credit_ = kCreditCap;
}

void CpuPacer::observe_mode(ResourceMode mode, Instant now, std::chrono::nanoseconds cpu) {
  if (mode != mode_) reset(mode, now, cpu);
}

std::optional<std::chrono::nanoseconds> CpuPacer::step(Instant now, std::chrono::nanoseconds cpu) {
  const std::uint64_t rate = processor_rate(mode_);
  if (rate == 0) {
    wall_mark_ = now;
    cpu_mark_ = cpu;
    return std::chrono::milliseconds(100);
  }
  const i128 elapsed = std::max<i128>(0, (now - wall_mark_).count());
  const i128 used = std::max<i128>(0, (cpu - cpu_mark_).count());
  const u128 earned = static_cast<u128>(elapsed) * rate / 1'000'000'000u;
  // available = credit + earned, saturating. Credit may be deeply negative
  // after a long stretch of work, so the headroom above it is reckoned
  // unsigned: kI128Max - credit_ in signed arithmetic overflows there.
  const u128 headroom = static_cast<u128>(kI128Max) - static_cast<u128>(credit_);
  const i128 available = earned > headroom ? kI128Max : static_cast<i128>(static_cast<u128>(credit_) + earned);
  i128 next = available < kI128Min + used ? kI128Min : available - used;
  if (next >= kCreditCap) next = kCreditCap;
  credit_ = next;
  wall_mark_ = now;
  cpu_mark_ = cpu;
  if (used < available) return std::nullopt;

  const u128 deficit = next < 0 ? (next == kI128Min ? static_cast<u128>(kI128Max) + 1 : static_cast<u128>(-next)) : 0;
  u128 sleep = deficit > kU128Max / 1'000'000'000u ? kU128Max : deficit * 1'000'000'000u / rate;
  if (sleep > UINT64_MAX) sleep = UINT64_MAX;
  if (sleep >= 1'000'000'000u || sleep > 100'000'000u) return std::chrono::milliseconds(100);
  if (sleep <= 1'000'000u) return std::chrono::milliseconds(1);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(sleep));
}

}  // namespace chat_indexer
