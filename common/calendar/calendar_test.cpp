#include "common/calendar/calendar.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DaysFromCivil, CountsFromTheEpochBothWays) {
  const struct {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1}, {2000, 2, 29, 11016}, {2000, 3, 1, 11017},  {2100, 3, 1, 47541},
      {1900, 3, 1, -25508}, {1, 1, 1, -719162}, {4096, 1, 1, 776506}, {2026, 2, 31, 20515}, {2026, 3, 3, 20515},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calendar::days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
}

}  // namespace
