#include "chat-indexer/src/pacing.hpp"

#include <gtest/gtest.h>

namespace chat_indexer {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(CpuPacer, SleepsPayBackOverruns) {
  const auto t0 = steady_clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    ResourceMode mode;
    nanoseconds wall;
    nanoseconds used;
    std::optional<nanoseconds> sleep;
  } cases[] = {
      {"credit covers 19 ms at once", ResourceMode::Updates, 0ns, 19ms, std::nullopt},
      {"5 ms over in updates: 500 ms cut to 100", ResourceMode::Updates, 0ns, 25ms, 100ms},
      {"5 ms over in background: 250 ms cut to 100", ResourceMode::Background, 0ns, 25ms, 100ms},
      {"0.5 ms sleep raised to 1 ms", ResourceMode::Updates, 0ns, 20ms + 5us, 1ms},
      {"2 ms over in background: 100 ms", ResourceMode::Background, 0ns, 22ms, 100ms},
      {"1.5 ms over in background: 75 ms", ResourceMode::Background, 0ns, 21500us, 75ms},
      {"earned time covers the work", ResourceMode::Migration, 1s, 29ms, std::nullopt},
      {"paused always sleeps 100 ms", ResourceMode::Paused, 1s, 0ns, 100ms},
  };
  for (const auto& c : cases) {
    CpuPacer pacer(c.mode, t0, 0ns);
    EXPECT_EQ(pacer.step(t0 + c.wall, c.used), c.sleep) << c.name;
  }
}

TEST(CpuPacer, CreditIsCappedAndResetOnModeChange) {
  const auto t0 = steady_clock::time_point{} + 1000s;
  CpuPacer pacer(ResourceMode::Background, t0, 0ns);
  EXPECT_FALSE(pacer.step(t0 + 100s, 0ns));
  EXPECT_EQ(pacer.credit(), CpuPacer::kCreditCap) << "a quiet period does not pile up allowance";
  EXPECT_TRUE(pacer.step(t0 + 100s, 30ms));  // overrun
  pacer.observe_mode(ResourceMode::Background, t0 + 100s, 30ms);
  EXPECT_LT(pacer.credit(), 0);
  pacer.observe_mode(ResourceMode::Updates, t0 + 100s, 30ms);
  EXPECT_EQ(pacer.credit(), CpuPacer::kCreditCap);
  // The deficit is repaid step by step: 1 ms earned per 100 ms in updates.
  CpuPacer slow(ResourceMode::Updates, t0, 0ns);
  EXPECT_EQ(slow.step(t0, 25ms), 100ms);
  EXPECT_EQ(slow.step(t0 + 100ms, 25ms), 100ms);
  EXPECT_EQ(slow.credit(), -4'000'000);
}

TEST(CpuPacer, NoProcessorClockNeverSleeps) {
  const auto t0 = steady_clock::time_point{} + 1000s;
  CpuPacer pacer(ResourceMode::Updates, t0, 0ns);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(pacer.step(t0 + milliseconds(i), 0ns));
}

// A writer whose every unit of work costs `work` of processor and wall time,
// run on a simulated clock for `span`: its processor share.
double simulated_share(ResourceMode mode, nanoseconds work, nanoseconds span) {
  auto now = steady_clock::time_point{} + 1000s;
  const auto start = now;
  nanoseconds cpu = 0ns;
  CpuPacer pacer(mode, now, cpu);
  while (now - start < span) {
    if (auto sleep = pacer.step(now, cpu)) {
      EXPECT_GE(*sleep, 1ms);
      EXPECT_LE(*sleep, 100ms);
      now += *sleep;
    } else {
      now += work;
      cpu += work;
    }
  }
  return duration<double>(cpu) / duration<double>(now - start);
}

TEST(CpuPacer, WorkIsHeldToTheModesShare) {
  struct Case {
    ResourceMode mode;
    nanoseconds work;
    double share;
  } cases[] = {
      {ResourceMode::Migration, 3ms, 0.01},    {ResourceMode::Updates, 3ms, 0.01},
      {ResourceMode::Updates, 40ms, 0.01},     {ResourceMode::Background, 3ms, 0.02},
      {ResourceMode::Background, 250us, 0.02}, {ResourceMode::Paused, 1ms, 0.0},
  };
  for (const auto& c : cases) {
    // Over ten minutes the 20 ms starting credit and the last unit of work
    // are lost in the share.
    const double share = simulated_share(c.mode, c.work, 600s);
    EXPECT_NEAR(share, c.share, 0.0005) << static_cast<int>(c.mode) << " " << c.work.count();
  }
}

}  // namespace
}  // namespace chat_indexer
