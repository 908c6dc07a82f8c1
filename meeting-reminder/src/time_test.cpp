#include "meeting-reminder/src/time.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace meeting_reminder {
namespace {

constexpr std::int64_t kMarch1 = 1'772'357'400'000;  // 2026-03-01T09:30:00Z

TEST(UtcMillis, ReadsOnlyTheOneUtcForm) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T09:30:00Z", kMarch1},
      {"2026-03-01T09:30:00.000Z", kMarch1},
      {"2026-03-01T09:30:00.5Z", kMarch1 + 500},
      {"2026-03-01T09:30:00.123999Z", kMarch1 + 123},
      {"2026-03-01T09:30:00.05Z", kMarch1 + 50},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2000-02-29T00:00:00Z", 951'782'400'000},
      // Days past the month's end run on into the next month.
      {"2026-02-31T00:00:00Z", 1'772'496'000'000},
      {"2026-03-03T00:00:00Z", 1'772'496'000'000},
      {"2026-03-01T09:30:00.Z", std::nullopt},
      {"2026-03-01T09:30Z", std::nullopt},
      {"2026-03-01T09:30:00+01:00", std::nullopt},
      {"2026-03-01T09:30:00z", std::nullopt},
      {"2026-03-01t09:30:00Z", std::nullopt},
      {"2026-03-01 09:30:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:60:00Z", std::nullopt},
      {"2026-03-01T09:30:60Z", std::nullopt},
      {"2026-13-01T09:30:00Z", std::nullopt},
      {"2026-00-01T09:30:00Z", std::nullopt},
      {"2026-03-00T09:30:00Z", std::nullopt},
      {"2026-03-32T09:30:00Z", std::nullopt},
      {"26-03-01T09:30:00Z", std::nullopt},
      {"2026-3-01T09:30:00Z", std::nullopt},
      {"2026-03-01-02T09:30:00Z", std::nullopt},
      {"2026-03-01T09:30:00:00Z", std::nullopt},
      {"2026-03-01T09:30:0aZ", std::nullopt},
      {"2026-03-01T09:30:00.1a2Z", std::nullopt},
      {"+026-03-01T09:30:00Z", std::nullopt},
      {"", std::nullopt},
      {"Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time::utc_millis(c.text), c.ms) << c.text;
}

TEST(NowMs, IsTheWallClockInMilliseconds) {
  const auto ms = time::now_ms();
  EXPECT_GT(ms, kMarch1 - 400LL * 86'400'000);  // later than this code was written
  EXPECT_LE(ms, time::now_ms());
}

}  // namespace
}  // namespace meeting_reminder
